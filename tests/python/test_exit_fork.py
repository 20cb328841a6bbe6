"""strandpy at the edges of a process's life, each run in a process of its
own with a bound: exit handlers that wait for threads using the module, and
children forked from a process whose objects own threads and sockets."""

import os
import pathlib
import subprocess
import sys

import pytest

import strandpy

# The whole run of one script, however busy the machine; a hang ends here.
BOUND_S = 120


def run_script(script, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(pathlib.Path(strandpy.__file__).parent), str(pathlib.Path(__file__).parent)]))
    return subprocess.run([sys.executable, "-c", script, *args], env=env, capture_output=True, text=True,
                          timeout=BOUND_S)


# --- exit handlers -----------------------------------------------------------------

# An exit handler that stops a daemon collector and waits for it, registered
# before or after the import. Exit handlers run last registered first, so
# "before" runs after everything the module registered at import.
EXIT_HANDLER_SCRIPT = """
import atexit, sys, threading

stop = threading.Event()
collectors = []

def stop_collectors():
    stop.set()
    for thread in collectors:
        thread.join()
    assert obj.disconnect() == Strandlink.success
    print("collectors stopped", flush=True)

if sys.argv[2] == "before":
    atexit.register(stop_collectors)
import strandpy
if sys.argv[2] == "after":
    atexit.register(stop_collectors)
from conftest import make_read

Strandlink = strandpy.Strandlink
obj = Strandlink(sys.argv[1], "signal_model_hac", 2)
obj.set_params({"query_timeout": 10000, "connection_timeout": 10000})
assert obj.connect() == Strandlink.success
started = threading.Barrier(3)

def collect():
    started.wait()
    while not stop.is_set():
        obj.get_completed_reads()

def feed():
    started.wait()
    tag = 1
    while not stop.is_set():
        if obj.pass_read(make_read(tag, samples=200), 10) == Strandlink.read_accepted:
            tag += 1

for target in (collect, feed):
    collectors.append(threading.Thread(target=target, daemon=True))
    collectors[-1].start()
started.wait()
print("exiting", flush=True)
"""


@pytest.mark.parametrize("registered", ["before", "after"])
def test_exit_handler_waits_for_daemon_threads_inside_library_calls(server, registered):
    # The threads come back from calls that released the interpreter lock
    # while the handler waits for them, whichever was registered first.
    for _ in range(3):
        run = run_script(EXIT_HANDLER_SCRIPT, server.address, registered)
        assert (run.returncode, run.stdout) == (0, "exiting\ncollectors stopped\n"), run.stderr


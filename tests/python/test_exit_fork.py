"""strandpy at the edges of a process's life, each run in a process of its
own with a ceiling: exit handlers that wait for threads using the module, and
children forked from a process whose objects own threads and sockets."""

import os

import pytest

from conftest import run_python as run_script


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


# The interpreter exits while daemon threads are inside library calls, and
# library threads of their own keep working: the end of exit is held open,
# after the static objects made since the import are destroyed, so that those
# threads meet whatever exit destroyed. Of the application's threads, only
# calls already inside the library when the interpreter finalises go on (a
# thread coming back then waits for the process to end), so a fault that only
# they meet shows in some children; each script runs in several.
CHILDREN = 4

EXIT_PRELUDE = """
import os, sys, threading, time
import strandpy_probe
strandpy_probe.hold_exit_open(600)
import strandpy

Strandlink = strandpy.Strandlink
calls = []

def busy(call):
    # A daemon thread calling `call` for ever, counting its calls.
    index = len(calls)
    calls.append(0)
    def loop():
        while True:
            call()
            calls[index] += 1
    threading.Thread(target=loop, daemon=True).start()

def exit_when_busy(each=2):
    # Every thread well into its loop, however long that takes; threads that
    # never get there leave the script to the ceiling.
    while min(calls) < each:
        time.sleep(0.01)
    print("exiting", flush=True)
"""

# Clients made, connected to an address where nobody answers and disconnected
# in a loop; others whose connects keep trying for a minute, their engines
# retrying all through the exit.
EXIT_WHILE_CONNECTING_SCRIPT = EXIT_PRELUDE + """
address = "ipc:///tmp/strandpy-exit-nobody-%d" % os.getpid()

def connect_once(reconnect_timeout):
    obj = Strandlink(address, "signal_model_hac")
    obj.set_params({"query_timeout": 20, "reconnect_timeout": reconnect_timeout})
    obj.connect()
    obj.disconnect()

for _ in range(3):
    busy(lambda: connect_once(0))
for _ in range(2):
    threading.Thread(target=connect_once, args=(60,), daemon=True).start()
exit_when_busy()
"""

# A client connected to the test server, whose reads come back aligned,
# barcoded and with modified bases, and reads that share one signal.
CONNECTED_PRELUDE = EXIT_PRELUDE + """
import itertools
import numpy as np
from conftest import ALIGN_REF, BED_FILE, MODBASE_CONFIG

address = sys.argv[1]
obj = Strandlink(address, MODBASE_CONFIG, 2)
obj.set_params({"query_timeout": 10000, "connection_timeout": 10000, "max_reads_queued": 2,
                "align_ref": ALIGN_REF, "bed_file": BED_FILE, "barcode_kits": "KIT-BC24"})
assert obj.connect() == Strandlink.success
tags = itertools.count(1)
RAW = np.full(50, 450, dtype=np.int16)

def make_read(tag):
    return {"read_tag": tag, "read_id": "read_%d" % tag, "daq_offset": 4.0, "daq_scaling": 0.5,
            "sampling_rate": 4000.0, "start_time": tag, "raw_data": RAW}
"""

# Threads passing lists of good reads, which the library checks one by one
# before it queues them or a full queue refuses them.
EXIT_WHILE_PASSING_SCRIPT = CONNECTED_PRELUDE + """
def pass_list(reads):
    if obj.pass_reads(reads, 1) == Strandlink.read_accepted:
        reads[:] = [make_read(next(tags)) for _ in reads]

for _ in range(3):
    busy(lambda reads=[make_read(next(tags)) for _ in range(1000)]: pass_list(reads))
exit_when_busy()
"""

# Threads passing single reads and collecting them, asking the client's
# queries, and the server's. (Apart from the lists above: a thread converting
# a long list holds the interpreter lock so long that threads of short calls
# hardly ever get it back.)
EXIT_WHILE_QUERYING_SCRIPT = CONNECTED_PRELUDE + """
def pass_and_collect():
    obj.pass_read(make_read(next(tags)), 1)
    obj.get_completed_reads()

def client_queries():
    obj.get_internal_state()
    obj.get_basecalling_config()
    obj.get_error_message()

def server_queries():
    Strandlink.get_barcode_kits(address, 10000)
    Strandlink.get_server_stats(address, 10000)
    Strandlink.get_server_internal_state(address, 10000)

for call in (pass_and_collect, client_queries, server_queries):
    busy(call)
exit_when_busy()
"""

EXIT_SCRIPTS = {"connecting": EXIT_WHILE_CONNECTING_SCRIPT, "passing": EXIT_WHILE_PASSING_SCRIPT,
                "querying": EXIT_WHILE_QUERYING_SCRIPT}


@pytest.mark.parametrize("script", sorted(EXIT_SCRIPTS))
def test_exit_while_daemon_threads_are_inside_calls(server, script):
    for child in range(CHILDREN):
        run = run_script(EXIT_SCRIPTS[script], server.address)
        assert (run.returncode, run.stdout) == (0, "exiting\n"), (child, run.stderr[-3000:])


# --- fork --------------------------------------------------------------------------

# A parent with a connected object (or one connected and disconnected before
# the fork) forks. The child finds every call on the inherited object refused,
# makes an object of its own that works, and ends with sys.exit. The parent
# waits for the child, killing it should it hang, and then collects every read
# it passed before and after the fork. Waits meant to end are ceilings that
# end as soon as they can; a child that hangs leaves the script to the
# ceiling of the run, which kills the child with it.
FORK_SCRIPT = """
import os, sys
import strandpy
from conftest import make_read

Strandlink = strandpy.Strandlink
address, when = sys.argv[1], sys.argv[2]
PARAMS = {"query_timeout": 10000, "connection_timeout": 10000}
WAIT_MS = 600000
FINISH_S = 600
INHERITED = "created in another process"


def connected(num_threads=1):
    obj = Strandlink(address, "signal_model_hac", num_threads)
    assert obj.set_params(PARAMS) == Strandlink.success
    assert obj.connect() == Strandlink.success
    return obj


def pass_all(obj, tags):
    for tag in tags:
        assert obj.pass_read(make_read(tag, samples=4000), WAIT_MS) == Strandlink.read_accepted


def collect(obj):
    # finish ends the connection once every read is back.
    assert obj.finish(FINISH_S) == Strandlink.success
    return sorted(read["read_tag"] for group in obj.get_completed_reads() for read in group)


def in_child(inherited):
    calls = [
        lambda: inherited.set_params(PARAMS),
        inherited.get_status,
        inherited.get_error_message,
        inherited.get_internal_state,
        inherited.connect,
        lambda: inherited.pass_read(make_read(100)),
        lambda: inherited.pass_reads([make_read(101)]),
        inherited.get_completed_reads,
        inherited.finish,
        inherited.disconnect,
        inherited.get_basecalling_config,
        inherited.get_alignment_sam_header,
    ]
    for call in calls:
        try:
            call()
        except RuntimeError as error:
            assert INHERITED in str(error), error
        else:
            raise AssertionError("a call on an inherited object was not refused")
    assert INHERITED in repr(inherited)
    own = connected()
    pass_all(own, range(200, 205))
    assert collect(own) == list(range(200, 205))
    own.disconnect()


obj = connected(2)
pass_all(obj, range(1, 11))
if when == "disconnected":
    assert collect(obj) == list(range(1, 11))
    obj.disconnect()
pid = os.fork()
if pid == 0:
    in_child(obj)
    sys.exit(0)

_, status = os.waitpid(pid, 0)
print("child", os.waitstatus_to_exitcode(status), flush=True)
if when == "disconnected":
    assert obj.connect() == Strandlink.success
pass_all(obj, range(11, 21))
expected = list(range(11, 21)) if when == "disconnected" else list(range(1, 21))
assert collect(obj) == expected
obj.disconnect()
print("parent collected", flush=True)
"""


# AddressSanitizer's allocator in this tool chain takes none of its locks
# around fork: a child whose parent had a thread inside the allocator at that
# moment waits for ever at its first allocation. The threads of a connected
# parent allocate all the time, so that case runs without the sanitizer only.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("when", [
    pytest.param("connected",
                 marks=pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator is not fork-safe")),
    "disconnected"])
def test_forked_child_leaves_inherited_objects_to_the_parent(server, when):
    # Inherited objects refuse every call in the child and are left alone at
    # its exit; the child's own object works; the parent gets every read back.
    run = run_script(FORK_SCRIPT, server.address, when)
    assert (run.returncode, run.stdout) == (0, "child 0\nparent collected\n"), run.stderr


# Threads make, connect and disconnect objects and run one-shot queries while
# the main thread forks; every other child connects an object of its own. A
# child that finds a lock held by one of its parent's threads (making sockets,
# writing a log record) waits for ever. Each child counts the steps it has
# done; one that stands still while the parent's threads, doing the same
# calls, make many rounds is hung and killed. A busy machine slows the child
# and those threads alike, so it cannot make a slow child look hung.
FORK_WHILE_CONNECTING_SCRIPT = """
import mmap, os, signal, sys, threading, time
import strandpy

Strandlink = strandpy.Strandlink
address = sys.argv[1]
PARAMS = {"query_timeout": 10000, "connection_timeout": 10000}
CHILDREN = 20
# Rounds of the six threads (and at least the seconds) a child may stand still.
STALL_ROUNDS, STALL_S = 300, 10
stop = threading.Event()
rounds = []
# The steps each child has done, in memory the children share with the parent.
steps = mmap.mmap(-1, CHILDREN)


def step(child):
    steps[child] += 1


def churn():
    while not stop.is_set():
        obj = Strandlink(address, "signal_model_hac", 1)
        obj.set_params(PARAMS)
        obj.connect()
        Strandlink.get_server_information(address, 10000)
        obj.disconnect()
        rounds.append(1)


threads = [threading.Thread(target=churn) for _ in range(6)]
for thread in threads:
    thread.start()
while len(rounds) < 6:
    time.sleep(0.01)

children = []
for child in range(CHILDREN):
    pid = os.fork()
    if pid == 0:
        code = 0
        step(child)
        if child % 2 == 0:
            own = Strandlink(address, "signal_model_hac", 1)
            step(child)
            own.set_params(PARAMS)
            step(child)
            connected = own.connect() == Strandlink.success
            step(child)
            code = 0 if connected and own.disconnect() == Strandlink.success else 1
        os._exit(code)
    children.append((pid, child))
    time.sleep(0.02)

# Per child still running: the steps it had done when last seen to move, and
# the parent's rounds and the time then.
waiting = {pid: (child, -1, len(rounds), time.monotonic()) for pid, child in children}
hung, failed = 0, 0
while waiting:
    for pid, (child, seen, rounds_then, since) in list(waiting.items()):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            del waiting[pid]
            failed += os.waitstatus_to_exitcode(status) != 0
        elif steps[child] != seen:
            waiting[pid] = (child, steps[child], len(rounds), time.monotonic())
        elif len(rounds) - rounds_then >= STALL_ROUNDS and time.monotonic() - since >= STALL_S:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            del waiting[pid]
            hung += 1
    time.sleep(0.01)
stop.set()
for thread in threads:
    thread.join()
print("hung", hung, "failed", failed, flush=True)
"""


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator is not fork-safe")
def test_child_forked_while_other_threads_connect_can_connect(server):
    run = run_script(FORK_WHILE_CONNECTING_SCRIPT, server.address)
    assert (run.returncode, run.stdout) == (0, "hung 0 failed 0\n"), run.stderr[-3000:]

"""A disconnect from another thread ends a connect that is still trying to
reach an address where nobody listens. With the reconnect period of an hour
and polls of a minute, such a connect would otherwise keep its caller (and
the disconnect) far beyond the ceiling of the run. Each case runs in a
process of its own, so that a connect that cannot be left fails the test
instead of holding the run."""

import pytest

from conftest import run_python

NOBODY = "tcp://127.0.0.1:9"

SCRIPT = """
import sys, threading, time
import strandpy

Strandlink = strandpy.Strandlink
obj = Strandlink(sys.argv[1], "signal_model_hac", int(sys.argv[2]))
assert obj.set_params({"query_timeout": 60000, "reconnect_timeout": 3600}) == Strandlink.success
results = {}
connecting = threading.Thread(target=lambda: results.update(connect=obj.connect()))
connecting.start()
while obj.get_status() == Strandlink.disconnected:
    time.sleep(0.005)
print("trying", flush=True)
results["disconnect"] = obj.disconnect()
connecting.join()
# The first client was stopped; the others, which the connect never
# reached, answer no_connection, and the last such answer is the combined one.
expected = Strandlink.success if int(sys.argv[2]) == 1 else Strandlink.no_connection
assert results["disconnect"] == expected, results
assert results["connect"] == Strandlink.failed, results
assert obj.get_status() == Strandlink.disconnected
assert obj.disconnect() == Strandlink.no_connection
print("ended", flush=True)
"""


@pytest.mark.parametrize("num_threads", [1, 3])
def test_disconnect_from_another_thread_ends_a_connect_to_a_dead_address(num_threads):
    # A connect that goes on trying through the disconnect reaches the ceiling.
    run = run_python(SCRIPT, NOBODY, str(num_threads))
    assert (run.returncode, run.stdout) == (0, "trying\nended\n"), run.stderr

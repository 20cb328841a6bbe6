"""A server that never answers a read's first block, as one that dies on the
read before it can answer and is restarted: the read is on its way at every
connection that ends, and once that has happened more often than
max_server_read_failures allows, it comes back uncalled, finish returns and
standard error says why. The client runs in a process of its own with a
bound, so that a finish that never returns fails the test instead of holding
the run."""

from conftest import make_read, run_python

SCRIPT = """
import sys
import numpy as np
import strandpy

Strandlink = strandpy.Strandlink
obj = Strandlink(sys.argv[1], "signal_model_hac")
# The time-out under test is the scripted silence (four polls of the query
# time-out); every reply that comes gets its seconds. The read is handed back
# at the first reconnection with it on its way.
assert obj.set_params({"query_timeout": 5000, "reconnect_timeout": 60,
                       "max_server_read_failures": 0}) == Strandlink.success
assert obj.connect() == Strandlink.success, obj.get_error_message()
read = {READ}
read["raw_data"] = np.arange(1500, dtype=np.int16)
assert obj.pass_read(read, 10000) == Strandlink.read_accepted
print("finish:", obj.finish(0).name, flush=True)
groups = obj.get_completed_reads()
print("tags:", [[r["read_tag"] for r in group] for group in groups])
print("datasets:", [sorted(r["datasets"]) for group in groups for r in group])
obj.disconnect()
"""


def test_a_read_the_server_never_answers_comes_back_uncalled_and_finish_returns(make_server):
    srv = make_server("--on", "PASS_FIRST_RAW_BLOCK=silence")
    read = {key: value for key, value in make_read(1).items() if key != "raw_data"}
    # A finish that still waits for the read the server never answers
    # reaches the ceiling.
    run = run_python(SCRIPT.replace("{READ}", repr(read)), srv.address)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "finish: success\ntags: [[1]]\ndatasets: [['raw_data']]\n", run.stderr
    explained = [line for line in run.stderr.splitlines() if "repeated server failures" in line]
    assert len(explained) == 1, run.stderr
    assert explained[0].startswith("[zeb/warning]") and explained[0].endswith(": 1"), explained

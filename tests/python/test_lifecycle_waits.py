"""How long the lifecycle calls of an object with several connections wait.

finish(T) is bounded by T as a whole, not T per connection: the connections
finish side by side, and a disconnect from another thread ends all of them at
once. Where no thread can be started for that, every connection is still
asked, in turn. A set_params or a connect that meets a connect under way
answers at once instead of waiting for the connect to end.

Each case runs in a process of its own with a ceiling, so that a call that
waits for good fails the test instead of holding the run. A time-out under
test comes from a server that holds the reads, never from the machine's
speed; a wait meant to end is decided by what it waits for."""

import os
import pathlib

import pytest

from conftest import CONFIG, run_python

NOBODY = "tcp://127.0.0.1:9"
CONNECTIONS = 4

COMMON = """
import ctypes, json, sys, threading, time
import strandpy
from conftest import make_read

Strandlink = strandpy.Strandlink
address = sys.argv[1]
CONNECTIONS = int(sys.argv[2])


def connected(**params):
    obj = Strandlink(address, "%s", CONNECTIONS)
    assert obj.set_params(dict(query_timeout=10000, connection_timeout=10000, **params)) == Strandlink.success
    assert obj.connect() == Strandlink.success, obj.get_error_message()
    return obj


def pass_one_read_to_each(obj):
    for tag in range(1, CONNECTIONS + 1):
        assert obj.pass_read(make_read(tag), 30000) == Strandlink.read_accepted


def no_more_threads():
    # Every thread started from here on asks for a stack larger than the
    # machine can give: its creation fails.
    libc = ctypes.CDLL(None, use_errno=True)
    attr = ctypes.create_string_buffer(256)
    assert libc.pthread_attr_init(attr) == 0
    assert libc.pthread_attr_setstacksize(attr, ctypes.c_size_t(1 << 46)) == 0
    assert libc.pthread_setattr_default_np(attr) == 0
    try:
        threading.Thread(target=lambda: None).start()
    except RuntimeError:
        return
    raise AssertionError("a thread could still be started")


def wait_until_every_connection_finishes(obj):
    # Every connection closes its admission as its finish begins; once all
    # have, each waits for its reads. Each client's state report covers every
    # client of the process. A finish that never asks them all leaves the
    # script to the ceiling.
    while True:
        report, _ = json.JSONDecoder().raw_decode(obj.get_internal_state().lstrip())
        if sum(1 for client in report.values() if client["Client"].get("m_accept_data") is False) == CONNECTIONS:
            return
        time.sleep(0.005)
""" % CONFIG


def run(script, address):
    """Runs the script in a process of its own: its standard output, or a
    failure when it fails or outlives the ceiling."""
    done = run_python(COMMON + script, address, str(CONNECTIONS))
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


FINISH_HELD = """
obj = connected()
pass_one_read_to_each(obj)
if WITHOUT_THREADS:
    no_more_threads()
started = time.monotonic()
result = obj.finish(TIMEOUT)
print(result.name, round(time.monotonic() - started, 1))
# Every connection was asked, so each has ended.
assert repr(obj) == "\\n".join(["Strandlink(status=disconnected)"] * CONNECTIONS), repr(obj)
"""


def test_finish_timeout_bounds_the_call_not_each_connection(make_server):
    # Four connections whose reads the server holds: a call that asked any of
    # them only after another's time-out had passed would take at least twice
    # the time-out. What a call takes beyond the time-out itself (a few
    # seconds on a machine loaded many times over) stays far below it.
    srv = make_server("--on", "GET_FIRST_CALLED_BLOCK=NONE_PENDING")
    timeout = 20
    script = FINISH_HELD.replace("WITHOUT_THREADS", "False").replace("TIMEOUT", str(timeout))
    result, seconds = run(script, srv.address).split()
    assert result == "not_ready"
    assert float(seconds) < 2 * timeout, f"finish({timeout}) took {seconds} s"


@pytest.mark.parametrize("server_holds_reads, timeout, expected", [
    (True, 1, "not_ready"),
    (False, 600, "success"),
])
def test_finish_without_threads_to_be_had_still_asks_every_connection(make_server, server_holds_reads, timeout,
                                                                      expected):
    srv = make_server(*(["--on", "GET_FIRST_CALLED_BLOCK=NONE_PENDING"] if server_holds_reads else []))
    script = FINISH_HELD.replace("WITHOUT_THREADS", "True").replace("TIMEOUT", str(timeout))
    script += """
if result == Strandlink.success:
    groups = obj.get_completed_reads()
    assert sorted(group[0]["read_tag"] for group in groups) == list(range(1, CONNECTIONS + 1)), groups
"""
    result, _ = run(script, srv.address).split()
    assert result == expected


FINISH_ENDED = """
obj = connected()
pass_one_read_to_each(obj)
results = {}
finishing = threading.Thread(target=lambda: results.update(finish=obj.finish(0)), daemon=True)
finishing.start()
wait_until_every_connection_finishes(obj)
results["disconnect"] = obj.disconnect()
finishing.join()
print(results["finish"].name, results["disconnect"].name)
"""


def test_disconnect_from_another_thread_ends_a_finish_of_every_connection(make_server):
    srv = make_server("--on", "GET_FIRST_CALLED_BLOCK=NONE_PENDING")
    assert run(FINISH_ENDED, srv.address) == "not_ready success\n"


EXIT_DURING_FINISH = """
obj = connected()
pass_one_read_to_each(obj)
threading.Thread(target=lambda: obj.finish(0), daemon=True).start()
wait_until_every_connection_finishes(obj)
print("exiting", flush=True)
"""


def test_exit_while_a_finish_waits_on_every_connection(make_server):
    # The interpreter goes while a daemon thread waits in finish, and the
    # threads that finish the connections with it are inside the library.
    srv = make_server("--on", "GET_FIRST_CALLED_BLOCK=NONE_PENDING")
    for _ in range(3):
        assert run(EXIT_DURING_FINISH, srv.address) == "exiting\n"


SET_PARAMS_DURING_CONNECT = """
obj = Strandlink(address, "%s", CONNECTIONS)
# Nobody listens: the connect goes on trying for the whole reconnect period,
# ten minutes, until the disconnect below ends it.
assert obj.set_params({"query_timeout": 500, "connection_timeout": 500,
                       "reconnect_timeout": 600}) == Strandlink.success
results = {}
connecting = threading.Thread(target=lambda: results.update(connect=obj.connect()))


class StartsAConnect:
    # Converted while set_params reads its dict, after set_params has seen
    # every client disconnected: the connect begins right then, on another
    # thread, and is under way once the first client says so.
    def __index__(self):
        if not connecting.is_alive() and "connect" not in results:
            connecting.start()
        while obj.get_status() == Strandlink.disconnected:
            time.sleep(0.005)
        return 1000


result = obj.set_params({"query_timeout": StartsAConnect()})
# The connect is still trying: the answer did not wait for it to end.
under_way = connecting.is_alive() and obj.get_status() not in (Strandlink.disconnected, Strandlink.error_state)
print(result.name, "while connecting" if under_way else "after the connect", flush=True)
# Ends the connect (the clients it never reached answer no_connection).
obj.disconnect()
connecting.join()
assert results["connect"] == Strandlink.failed, results
assert obj.get_status() == Strandlink.disconnected
# The refused parameters changed nothing; the object takes them now.
assert '"m_timeout": 500' in obj.get_internal_state()
assert obj.set_params({"query_timeout": 1000}) == Strandlink.success
assert '"m_timeout": 1000' in obj.get_internal_state()
""" % CONFIG


def test_set_params_as_a_connect_starts_answers_at_once():
    # Waiting for the turn of the connect would last the reconnect period and
    # end in already_connected all the same, but with the connect over.
    assert run(SET_PARAMS_DURING_CONNECT, NOBODY) == "already_connected while connecting\n"


CONNECT_DURING_CONNECT = """
import os, signal, subprocess
from conftest import TEST_SERVER

how = sys.argv[3]
IN_PROGRESS = (Strandlink.preparing_connection, Strandlink.loading_config, Strandlink.connecting)

# The server this script stops, in the script's process group, a session of
# its own with no other members: the kernel wakes a stopped process with
# SIGHUP and SIGCONT when the end of a process in its session leaves its
# group orphaned, which cannot happen here. It ends with the script, however
# that ends.
server = subprocess.Popen([TEST_SERVER, "--example", "--parent", str(os.getpid()), *sys.argv[4:]],
                          stdout=subprocess.PIPE, text=True)
address = server.stdout.readline().split()[-1]


def server_stopped():
    for task in os.listdir(f"/proc/{server.pid}/task"):
        try:
            with open(f"/proc/{server.pid}/task/{task}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] not in ("T", "t"):
                    return False
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that has ended
    return True


obj = Strandlink(address, "%s", CONNECTIONS)
# No time-out of the client's can end the first connect: it goes on for as
# long as the server answers LOADING or, stopped, not at all.
assert obj.set_params({"query_timeout": 3600000, "connection_timeout": 10000,
                       "server_file_load_timeout": 86400}) == Strandlink.success
if how == "resumed":
    server.send_signal(signal.SIGSTOP)
    while not server_stopped():
        time.sleep(0.001)
results = {}
first = threading.Thread(target=lambda: results.update(first=obj.connect()))
first.start()
while obj.get_status() not in IN_PROGRESS:
    assert first.is_alive(), results
    time.sleep(0.005)
second = obj.connect()
# The first is still trying: the answer did not wait for it to end.
under_way = first.is_alive() and obj.get_status() in IN_PROGRESS
print(second.name, "while connecting" if under_way else "after the connect", flush=True)
# No client was touched: those after the first are as the first connect
# left them, not yet reached.
assert repr(obj).splitlines()[1:] == ["Strandlink(status=disconnected)"] * (CONNECTIONS - 1), repr(obj)
if how == "resumed":
    # The first connect ends as it would have without the second.
    server.send_signal(signal.SIGCONT)
    first.join()
    assert results["first"] == Strandlink.success, (results, obj.get_error_message())
    assert repr(obj) == "\\n".join(["Strandlink(status=connected)"] * CONNECTIONS), repr(obj)
    assert obj.disconnect() == Strandlink.success
else:
    # A disconnect still ends the connect under way, as without the second.
    expected = Strandlink.success if CONNECTIONS == 1 else Strandlink.no_connection
    assert obj.disconnect() == expected
    first.join()
    assert results["first"] == Strandlink.failed, results
assert obj.get_status() == Strandlink.disconnected
server.terminate()
server.wait()
""" % CONFIG


@pytest.mark.parametrize("connections", [1, 3])
@pytest.mark.parametrize("how, server_options", [
    # The server answers LOADING for ever; a disconnect ends the first
    # connect.
    pytest.param("ended", ["--on", "LOAD_CONFIG=LOADING"], id="ended"),
    # The server is stopped while the first connect waits for its answer,
    # then goes on: the first connect connects every connection.
    pytest.param("resumed", [], id="resumed"),
])
def test_connect_during_a_connect_answers_at_once_and_leaves_it_alone(connections, how, server_options):
    # Waiting for the connect under way would wait for good: nothing ends it
    # but the server going on or a disconnect, and the script does either
    # only once the second connect has answered.
    done = run_python(COMMON + CONNECT_DURING_CONNECT, "unused", str(connections), how, *server_options)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout == "already_connected while connecting\n"


CONNECT_WITHOUT_THREADS = """
# The preloaded thread budget: thread creation fails once it is spent.
budget = ctypes.CDLL(None)


def threads_of_one_connect():
    one = Strandlink(address, "%s", 1)
    before = budget.thread_budget_started()
    assert one.connect() == Strandlink.success, one.get_error_message()
    started = budget.thread_budget_started() - before
    one.disconnect()
    return started


# Counted on a second connection, after any thread the process starts once.
threads_of_one_connect()
per_connection = threads_of_one_connect()
obj = Strandlink(address, "%s", CONNECTIONS)
# Enough for the connections before this one, none for it.
budget.thread_budget_set(int(sys.argv[3]) * per_connection)
try:
    result = obj.connect()
except RuntimeError as error:
    result = error
budget.thread_budget_set(-1)
print(result, flush=True)
# The connections connected before it are disconnected again, as after any
# failure of a connect.
assert repr(obj) == "\\n".join(["Strandlink(status=disconnected)"] * CONNECTIONS), repr(obj)
# Nothing was lost: with threads to be had, the object connects and every
# read comes back.
assert obj.connect() == Strandlink.success, obj.get_error_message()
pass_one_read_to_each(obj)
assert obj.finish(600) == Strandlink.success
groups = obj.get_completed_reads()
assert sorted(group[0]["read_tag"] for group in groups) == list(range(1, CONNECTIONS + 1)), groups
""" % (CONFIG, CONFIG)


@pytest.mark.parametrize("connected_before", [0, 1, 2])
def test_connect_that_cannot_start_a_thread_raises_and_leaves_every_connection_disconnected(server, connected_before):
    # Three connections; threads run out as the connect comes to the first,
    # the second or the third. Preloaded after whatever the run preloads
    # already (the sanitizer's runtime must stay first).
    import strandpy
    shim = pathlib.Path(strandpy.__file__).parent / "thread_budget.so"
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), str(shim)]))
    done = run_python(COMMON + CONNECT_WITHOUT_THREADS, server.address, "3", str(connected_before),
                      extra_env={"LD_PRELOAD": preload})
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout == "Resource temporarily unavailable\n"

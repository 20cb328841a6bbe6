"""Forks among threads that use the module: a child's first object goes its
whole way, a child's state report covers its own object alone, and a fork
returns while a log line is blocked on a full pipe."""

import os

import pytest

from conftest import run_python

# AddressSanitizer's allocator in this tool chain takes none of its locks
# around fork: a child whose parent had a thread inside the allocator at that
# moment waits for ever at its first allocation.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


# How a script waits for the children it forked: each tells of every step of
# its way by writing its pid (4 bytes, whole however many children write at
# once) into a pipe. A child is hung when it gets through no step for five
# minutes: a step waits at most a minute on its own time-outs, and a loaded
# machine makes a child slow, not stuck. Uses os, signal and time, which the
# script imports.
WAIT_FOR_CHILDREN = """
QUIET = 300


def wait_for_children(pids, progress_r):
    # How many hung, the pids that ended with 0, and those that ended otherwise.
    hung, ended_well, ended_badly = 0, [], []
    last_step = dict.fromkeys(pids, time.monotonic())
    while last_step:
        now = time.monotonic()
        try:
            reports = os.read(progress_r, 4096)
        except BlockingIOError:
            reports = b""
        for at in range(0, len(reports) - len(reports) % 4, 4):
            pid = int.from_bytes(reports[at:at + 4], "little")
            if pid in last_step:
                last_step[pid] = now
        for pid in list(last_step):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                del last_step[pid]
                (ended_well if os.waitstatus_to_exitcode(status) == 0 else ended_badly).append(pid)
            elif now - last_step[pid] > QUIET:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                del last_step[pid]
                hung += 1
        time.sleep(0.005)
    return hung, ended_well, ended_badly
"""


# The forks of a script whose threads are at work (`threads`, which end once
# `stop` is set): CHILDREN children, in batches, each of which runs
# in_child() and exits with its result, telling the parent of every step of
# its way through step(). The script prints how many hung and how many
# failed.
FORKED_IN_BATCHES = WAIT_FOR_CHILDREN + """
def step():
    # In a child: one more step of its way done, told to the parent.
    os.write(progress_w, os.getpid().to_bytes(4, "little"))


progress_r, progress_w = os.pipe()
os.set_blocking(progress_r, False)

BATCH = 20
hung, failed = 0, 0
for first in range(0, CHILDREN, BATCH):
    pids = []
    for child in range(first, min(first + BATCH, CHILDREN)):
        pid = os.fork()
        if pid == 0:
            try:
                code = in_child()
            except BaseException:
                code = 8
            os._exit(code)
        pids.append(pid)
        time.sleep(0.002)
    batch_hung, _, ended_badly = wait_for_children(pids, progress_r)
    hung += batch_hung
    failed += len(ended_badly)
stop.set()
for thread in threads:
    thread.join()
print("hung", hung, "failed", failed, flush=True)
"""


# Threads make, set up and drop objects (and, in the second case, connect,
# stream reads and run one-shot queries) while the main thread forks, in
# batches; each child takes an object of its own through its whole way. A
# child that finds a lock held by one of its parent's threads waits for ever:
# it gets through no more steps, and is killed as hung.
FIRST_CLIENT_SCRIPT = """
import os, signal, sys, threading, time
import numpy as np
import strandpy

Strandlink = strandpy.Strandlink
address, connections, CHILDREN = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
CONFIG = "signal_model_hac"
PARAMS = {"query_timeout": 60000, "connection_timeout": 60000, "reconnect_timeout": 1,
          "client_name": "fork_child"}
stop = threading.Event()
rounds = []


def read(tag, samples=1000):
    rng = np.random.default_rng(tag)
    return {"read_tag": tag, "read_id": f"read_{tag}", "daq_offset": 4.0, "daq_scaling": 0.5,
            "sampling_rate": 4000.0, "start_time": 1000 + tag,
            "raw_data": rng.integers(-500, 500, samples, dtype=np.int16)}


def make_and_drop():
    while not stop.is_set():
        obj = Strandlink(address, CONFIG, 1)
        obj.set_params(PARAMS)
        del obj
        rounds.append(1)


def stream():
    tag = 0
    while not stop.is_set():
        obj = Strandlink(address, CONFIG, 1)
        obj.set_params(PARAMS)
        if obj.connect() == Strandlink.success:
            for _ in range(3):
                tag += 1
                obj.pass_read(read(tag), 1000)
            obj.finish(60)
            obj.get_completed_reads()
            obj.disconnect()
        rounds.append(1)


def query():
    while not stop.is_set():
        Strandlink.get_server_information(address, 60000)
        rounds.append(1)


def first_client():
    obj = Strandlink(address, CONFIG, 1)
    step()
    if obj.set_params(PARAMS) != Strandlink.success:
        return 2
    step()
    if obj.connect() != Strandlink.success:
        return 3
    step()
    if obj.pass_read(read(7), 60000) != Strandlink.read_accepted:
        return 4
    step()
    if obj.finish(60) != Strandlink.success:
        return 5
    step()
    if sum(len(group) for group in obj.get_completed_reads()) != 1:
        return 6
    step()
    if obj.disconnect() != Strandlink.no_connection:  # finish has stopped the connection
        return 7
    step()
    del obj
    return 0


workers = [make_and_drop] * 4 + ([stream, stream, query] if connections else [])
threads = [threading.Thread(target=work) for work in workers]
for thread in threads:
    thread.start()
while len(rounds) < 10:
    time.sleep(0.01)
in_child = first_client
""" + FORKED_IN_BATCHES


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator is not fork-safe")
@pytest.mark.parametrize("connections", ["0", "1"], ids=["objects_made_and_dropped",
                                                         "objects_connecting_streaming_and_querying"])
def test_no_child_hangs_on_its_way_through_its_first_object(server, connections):
    # Ten batches; on a loaded machine each may take minutes.
    run = run_python(FIRST_CLIENT_SCRIPT, server.address, connections, "200", ceiling=3600)
    assert (run.returncode, run.stdout) == (0, "hung 0 failed 0\n"), run.stderr[-3000:]


# The parent's object of two clients, only set up ("idle"), or connected
# while threads stream reads through it and ask for its state and set it up
# ("busy"). Each child makes an object of its own and asks for its state: the
# report holds the child's client alone, never calling into its parent's
# clients, whose locks the parent's threads may have held at the fork.
STATE_REPORT_SCRIPT = """
import json, os, signal, sys, threading, time
import strandpy
from conftest import make_read

Strandlink = strandpy.Strandlink
address, busy, CHILDREN = sys.argv[1], sys.argv[2] == "busy", int(sys.argv[3])
CONFIG = "signal_model_hac"
PARAMS = {"query_timeout": 60000, "connection_timeout": 60000, "reconnect_timeout": 1}
# Only the children set it: it tells a child's own client from its parent's.
CHILD_QUEUE = 7
stop = threading.Event()
rounds = []

parent = Strandlink(address, CONFIG, 2)
assert parent.set_params(PARAMS) == Strandlink.success


def stream(first_tag):
    tag = first_tag
    while not stop.is_set():
        tag += 1
        parent.pass_read(make_read(tag), 1000)
        parent.get_completed_reads()
        rounds.append(1)


def report_and_set_up():
    while not stop.is_set():
        parent.get_internal_state()
        parent.set_params(PARAMS)
        rounds.append(1)


threads = []
if busy:
    assert parent.connect() == Strandlink.success
    threads = [threading.Thread(target=stream, args=(tag,)) for tag in (0, 1000000)]
    threads.append(threading.Thread(target=report_and_set_up))
for thread in threads:
    thread.start()
while threads and len(rounds) < 10:
    time.sleep(0.01)


def in_child():
    own = Strandlink(address, CONFIG, 1)
    step()
    if own.set_params(dict(PARAMS, max_reads_queued=CHILD_QUEUE)) != Strandlink.success:
        return 2
    step()
    report = json.loads(own.get_internal_state())
    step()
    clients = [name for name in report if name.startswith("Strandlink")]
    if len(clients) != 1:
        os.write(2, f"child {os.getpid()} reports on {clients}\\n".encode())  # one line, whole
        return 3
    return 0 if report[clients[0]]["m_max_reads_queued"] == CHILD_QUEUE else 4
""" + FORKED_IN_BATCHES


@pytest.mark.parametrize("parent,children", [
    pytest.param("busy", "200",
                 marks=pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator is not fork-safe")),
    ("idle", "5")])
def test_a_childs_state_report_covers_only_its_own_object(server, parent, children):
    run = run_python(STATE_REPORT_SCRIPT, server.address, parent, children, ceiling=3600)
    assert (run.returncode, run.stdout) == (0, "hung 0 failed 0\n"), run.stderr[-3000:]


# Standard error is a full pipe; a connection that fails logs an error there
# on the client's worker thread, which blocks in the write. The main thread then forks
# (holding the interpreter lock, as os.fork does); the pipe's only reader is a
# Python thread, which begins once the fork begins and needs the interpreter
# lock to read. The fork must not wait for the line.
FORK_WHILE_A_LINE_IS_BLOCKED_SCRIPT = """
import fcntl, os, sys, threading, time
import strandpy

Strandlink = strandpy.Strandlink
address = sys.argv[1]
Strandlink(address, "signal_model_hac", 1)  # the library's log sinks are in place from here

read_end, write_end = os.pipe()
saved = os.dup(2)
os.dup2(write_end, 2)
os.close(write_end)
flags = fcntl.fcntl(2, fcntl.F_GETFL)
fcntl.fcntl(2, fcntl.F_SETFL, flags | os.O_NONBLOCK)
for size in (65536, 1):
    try:
        while True:
            os.write(2, b"x" * size)
    except BlockingIOError:
        pass
fcntl.fcntl(2, fcntl.F_SETFL, flags)

written = threading.Event()


def write_a_line():
    # Nobody listens there: the connection's worker gives up and logs the
    # connection error on its own thread, where it blocks in the write.
    client = Strandlink("tcp://127.0.0.1:9", "signal_model_hac", 1)
    client.set_params({"query_timeout": 100, "connection_timeout": 100, "reconnect_timeout": 0})
    client.connect()
    written.set()


def a_thread_writes_to_standard_error():
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/syscall") as f:
                fields = f.read().split()
        except OSError:
            continue
        if fields[:2] == ["1", "0x2"]:
            return True
    return False


writer = threading.Thread(target=write_a_line, daemon=True)
writer.start()
deadline = time.monotonic() + 600
while not a_thread_writes_to_standard_error():
    if time.monotonic() > deadline or written.is_set():
        os.dup2(saved, 2)  # the failure's text must not block on the full pipe
        sys.exit("the log line never blocked")
    time.sleep(0.002)

fork_begun = threading.Event()
os.register_at_fork(before=fork_begun.set)


def drain():
    fork_begun.wait()
    while not written.is_set():
        try:
            os.read(read_end, 65536)
        except BlockingIOError:
            time.sleep(0.001)


os.set_blocking(read_end, False)
reader = threading.Thread(target=drain)
reader.start()
pid = os.fork()
if pid == 0:
    os._exit(0)
print("forked", flush=True)
writer.join()
reader.join()
os.dup2(saved, 2)
_, status = os.waitpid(pid, 0)
print("child", os.waitstatus_to_exitcode(status), flush=True)
"""


def test_a_fork_returns_while_a_log_line_waits_for_a_reader_that_needs_the_interpreter_lock(server):
    # A fork that waits for the line never returns: the run is killed at the
    # ceiling.
    run = run_python(FORK_WHILE_A_LINE_IS_BLOCKED_SCRIPT, server.address)
    assert (run.returncode, run.stdout) == (0, "forked\nchild 0\n"), run.stderr[-3000:]


# A thread makes the process's first object, sets its parameters and connects
# (both without the interpreter lock), while the main thread forks children
# one after another from a moment soon after the thread began: each child
# finds every part the first object sets up (logging's sinks, tracing and its
# thread, pools) made or not begun. A part found half made either holds a
# child for good (a guard or lock of a thread it does not have) or is made
# again by the child's own first object: a standard-error sink attached twice
# writes every line twice (the sinks are installed by the constructor, which
# holds the interpreter lock as a fork does, so here that window is closed
# anyway). Each child sends its standard error to a file of its own and makes
# one warning there that names it; the line must be there once. Each run is a
# process that has made no object yet, forked from the script, which never
# makes one.
FORK_WHILE_THE_FIRST_CLIENT_IS_MADE_SCRIPT = WAIT_FOR_CHILDREN + """
import os, signal, sys, threading, time, traceback
import numpy as np
import strandpy

Strandlink = strandpy.Strandlink
address, delay, RUNS, folder = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
CONFIG = "signal_model_hac"
PARAMS = {"query_timeout": 60000, "connection_timeout": 60000, "reconnect_timeout": 1,
          "client_name": "fork_child"}
CHILDREN = 8


def read(tag, samples=1000):
    rng = np.random.default_rng(tag)
    return {"read_tag": tag, "read_id": f"read_{tag}", "daq_offset": 4.0, "daq_scaling": 0.5,
            "sampling_rate": 4000.0, "start_time": 1000 + tag,
            "raw_data": rng.integers(-500, 500, samples, dtype=np.int16)}


def error_file(tag):
    return os.path.join(folder, f"child_{tag}.err")


def step():
    os.write(progress_w, os.getpid().to_bytes(4, "little"))


def child_way(tag):
    # `tag` is this child's alone: the warning below names it.
    os.dup2(os.open(error_file(tag), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 2)
    obj = Strandlink(address, CONFIG, 1)
    step()
    if obj.set_params(PARAMS) != Strandlink.success:
        return 2
    step()
    if obj.connect() != Strandlink.success:
        return 3
    step()
    if obj.pass_read(read(tag), 60000) != Strandlink.read_accepted:
        return 4
    step()
    # Its tag again while the client holds the read: refused, with one
    # warning on standard error ("Bad read tag <tag>: ...").
    if obj.pass_read(read(tag), 60000) != Strandlink.bad_read:
        return 5
    step()
    if obj.finish(60) != Strandlink.success:
        return 6
    step()
    if sum(len(group) for group in obj.get_completed_reads()) != 1:
        return 7
    step()
    return 0


def run(first_tag):
    # hung, failed, and among the children that went their whole way, those
    # whose line is missing or there more than once.
    global progress_w
    progress_r, progress_w = os.pipe()
    os.set_blocking(progress_r, False)
    first = []

    def make_first_client():
        obj = Strandlink(address, CONFIG, 1)
        obj.set_params(PARAMS)
        obj.connect()
        first.append(obj)  # dropped, it would disconnect while children are forked

    maker = threading.Thread(target=make_first_client)
    maker.start()
    if delay:
        time.sleep(delay)
    tag_of = {}
    for tag in range(first_tag, first_tag + CHILDREN):
        pid = os.fork()
        if pid == 0:
            try:
                code = child_way(tag)
            except BaseException:
                traceback.print_exc()
                code = 8
            os._exit(code)
        tag_of[pid] = tag
    hung, ended_well, ended_badly = wait_for_children(list(tag_of), progress_r)
    failed = len(ended_badly)
    whole_way = [tag_of[pid] for pid in ended_well]
    maker.join()
    missing, twice = 0, 0
    for tag in whole_way:
        with open(error_file(tag)) as f:
            times = sum(f"Bad read tag {tag}: " in line for line in f)
        missing += times == 0
        twice += times > 1
    return hung, failed, missing, twice


totals = [0, 0, 0, 0]
for run_number in range(RUNS):
    counts_r, counts_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(counts_r)
        try:
            os.write(counts_w, " ".join(map(str, run(run_number * CHILDREN))).encode())
            code = 0
        except BaseException:
            traceback.print_exc()
            code = 1
        os._exit(code)
    os.close(counts_w)
    with os.fdopen(counts_r) as f:
        counts = f.read()
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("a run ended with " + str(os.waitstatus_to_exitcode(status)))
    totals = [total + int(count) for total, count in zip(totals, counts.split())]
print("hung {} failed {} missing {} twice {}".format(*totals), flush=True)
"""


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator is not fork-safe")
@pytest.mark.parametrize("delay", ["0", "0.0002", "0.001", "0.005"])
@pytest.mark.parametrize("traced", [False, True], ids=["untraced", "traced_to_files"])
def test_children_forked_while_the_first_object_is_made_go_their_way_and_log_each_line_once(
        server, tmp_path, monkeypatch, traced, delay):
    monkeypatch.delenv("ZEB_BASECALL_TRACE_CONFIG", raising=False)
    monkeypatch.delenv("ZEB_BASECALL_TRACE_FOLDER", raising=False)
    if traced:
        # Every domain to trace files: the first object reads this file and
        # starts the tracing thread while the children are forked.
        config = tmp_path / "trace.cfg"
        config.write_text("* trace_file\n")
        (tmp_path / "traces").mkdir()
        monkeypatch.setenv("ZEB_BASECALL_TRACE_CONFIG", str(config))
        monkeypatch.setenv("ZEB_BASECALL_TRACE_FOLDER", str(tmp_path / "traces"))
    run = run_python(FORK_WHILE_THE_FIRST_CLIENT_IS_MADE_SCRIPT, server.address, delay, "10", str(tmp_path))
    assert (run.returncode, run.stdout) == (0, "hung 0 failed 0 missing 0 twice 0\n"), run.stderr[-3000:]

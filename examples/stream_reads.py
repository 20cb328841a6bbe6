#!/usr/bin/python3
"""Streams raw-signal reads through a basecall server with strandpy and
prints a summary.

Without --address it starts the project's own test server (the program of
the build tree strandpy comes from) on a free loopback port and stops it at
the end, also when stopped by Ctrl-C or SIGTERM. strandpy is taken from
PYTHONPATH, else from the project's build tree; `bash scripts/main_job.sh
--python` builds both and runs this example.
"""

import argparse
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
BUILD_COMMAND = "bash scripts/main_job.sh --python"
PROGRAM = "stream_reads.py"

# Every line reaches a pipe or a log file as it is written.
sys.stdout.reconfigure(line_buffering=True)


def fail(message):
    print(f"{PROGRAM}: {message}", file=sys.stderr, flush=True)
    return 1


def whole(low, high):
    """An argparse type: a whole decimal number in [low, high], nothing else
    (no sign, no fraction, no exponent, no blanks)."""
    def parse(text):
        if not re.fullmatch(r"[0-9]+", text) or not low <= int(text) <= high:
            raise argparse.ArgumentTypeError(f"'{text}' is not a whole number from {low} to {high}")
        return int(text)
    return parse


# The forms of address the library takes; the bare port means
# tcp://localhost:PORT.
ADDRESS_FORMS = "tcp://HOST:PORT, HOST:PORT, PORT or ipc://PATH"


def address_form_problem(address):
    """Checks the form of an address and its port, so that a mistake is
    named at once instead of ending as a time-out. Returns (why it is refused
    or None, the host to resolve for a TCP address or None)."""
    if address.startswith("ipc://"):
        if address == "ipc://":
            return f"the address '{address}' names no path (ipc://PATH)", None
        return None, None
    host_port = address
    if address.startswith("tcp://"):
        host_port = address[len("tcp://"):]
    elif re.fullmatch(r"[0-9]+", address):
        host_port = "localhost:" + address
    host, colon, port = host_port.rpartition(":")
    if not colon or not host or not re.fullmatch(r"[0-9]+", port) or "://" in host_port:
        return f"the address '{address}' is of none of the forms {ADDRESS_FORMS}", None
    if not 1 <= int(port) <= 65535:
        return f"the port of the address '{address}' is {port}, not a number from 1 to 65535", None
    # An IPv6 address is written in brackets.
    if len(host) > 2 and host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return None, host


def host_problem(address, host):
    """Why the host of an address cannot be reached by name (None when it
    resolves): said before waiting, as the library would only time out."""
    try:
        socket.getaddrinfo(host, None, type=socket.SOCK_STREAM)
    except (socket.gaierror, UnicodeError) as e:
        reason = e.strerror if isinstance(e, socket.gaierror) else str(e)
        return f"the host '{host}' of the address '{address}' does not resolve ({reason})"
    return None


def parse_args():
    parser = argparse.ArgumentParser(prog=PROGRAM, description=__doc__.split("\n\n")[0])
    parser.add_argument("--address", "--server", metavar="ENDPOINT",
                        help="the address of a running server instead of the test server: tcp://HOST:PORT, "
                             "HOST:PORT, PORT (on this machine) or ipc://PATH")
    parser.add_argument("--test-server", metavar="PATH", default=os.environ.get("STRANDLINK_TEST_SERVER"),
                        help="the test server program to start (also taken from $STRANDLINK_TEST_SERVER; "
                             "default: the one built beside strandpy)")
    parser.add_argument("--config", metavar="NAME", default="signal_model_hac", help="the basecalling configuration (default: %(default)s)")
    parser.add_argument("--reads", metavar="N", type=whole(1, 10**9), default=4000, help="reads to send (default: %(default)s)")
    # --threads as in the C++ example; --clients, its earlier name, still works.
    parser.add_argument("--threads", "--clients", dest="threads", metavar="N", type=whole(1, 100), default=4,
                        help="the client's num_threads: library clients, each its own connection to the server, "
                             "which take the reads in turn (default: %(default)s)")
    parser.add_argument("--connect-timeout", metavar="S", type=whole(0, 86400), default=10,
                        help="seconds to keep trying to reach the server, at connect and after a lost connection "
                             "(the client's reconnect_timeout; the library's default is 300). Each attempt waits "
                             "four query time-outs, and the first attempt to end after this many seconds is the "
                             "last: with the defaults a dead address fails after 20 s (default: %(default)s)")
    parser.add_argument("--query-timeout", metavar="MS", type=whole(1, 3600000), default=5000,
                        help="milliseconds to wait for each answer of the server (the client's query_timeout; default: %(default)s)")
    parser.add_argument("--finish-timeout", metavar="S", type=whole(0, 604800), default=300,
                        help="seconds to wait for the last reads to come back (0: no limit; default: %(default)s)")
    parser.add_argument("--align-ref", metavar="PATH", default="", help="alignment index the server should load (default: none)")
    args = parser.parse_args()
    if args.address:
        problem, _ = address_form_problem(args.address)
        if problem:
            parser.error(f"argument --address/--server: {problem}")
    return args


def import_strandpy():
    """strandpy from the path, else from a build tree of this checkout; None
    when there is none."""
    try:
        import strandpy
        return strandpy
    except ImportError:
        pass
    build = REPO / "build"
    candidates = [build / "main-job" / "library" / "python", build / "plain" / "python"]
    candidates += sorted(p.parent for p in build.glob("*/python/strandpy*.so"))
    candidates += sorted(p.parent for p in build.glob("*/*/python/strandpy*.so"))
    for directory in candidates:
        if not any(directory.glob("strandpy*.so")) or sanitized(directory.parent):
            continue
        sys.path.insert(0, str(directory))
        try:
            import strandpy
            return strandpy
        except ImportError:
            sys.path.pop(0)
    return None


def sanitized(build_dir):
    """Whether a build tree is a sanitizer build: its module loads only with
    the sanitizer's run-time preloaded, and stops the interpreter otherwise."""
    try:
        cache = (build_dir / "CMakeCache.txt").read_text(errors="replace")
    except OSError:
        return False
    return re.search(r"^STRANDLINK_SANITIZE:STRING=.+$", cache, re.MULTILINE) is not None


def find_test_server(strandpy):
    """The test server of the build tree strandpy comes from, else any of
    this checkout's build trees."""
    places = [pathlib.Path(strandpy.__file__).resolve().parent.parent / "testing" / "test_server"]
    places += [REPO / "build" / "main-job" / "library" / "testing" / "test_server",
               REPO / "build" / "plain" / "testing" / "test_server"]
    for place in places:
        if os.access(place, os.X_OK):
            return str(place)
    return None


def start_test_server(program, servers):
    """Appends the process to `servers` as soon as it runs; returns its
    address, or the reason it did not start (and then `servers` is empty)."""
    print(f"starting the test server {program}")
    try:
        # --parent: the server stops with this process, however it ends.
        process = subprocess.Popen([program, "--example", "--parent", str(os.getpid())], stdout=subprocess.PIPE,
                                   text=True)
    except OSError as e:
        return f"cannot start the test server {program}: {e.strerror}"
    servers.append(process)
    first = process.stdout.readline()
    prefix = "test_server listening on "
    if not first.startswith(prefix):
        stop_test_server(servers.pop())
        return f"the test server {program} did not start: {first.strip() or 'it said nothing'}"
    return first[len(prefix):].strip()


def stop_test_server(server):
    if server is not None and server.poll() is None:
        server.send_signal(signal.SIGTERM)
        server.wait()


# The reads are a function of their tags alone, computed the same way by the
# C++ example (examples/stream_reads.cpp): the same --reads gives the same
# reads, samples and called bases in both, whatever the threads.
MASK64 = (1 << 64) - 1


def mix(x):
    x = (x + 0x9E3779B97F4A7C15) & MASK64
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK64
    return x ^ (x >> 31)


def read_length(tag):
    """Read lengths of an acquisition: mostly a few thousand samples, some
    longer, a few too short to call (they come back at once, uncalled) and a
    few long enough to travel in more than one message."""
    h = mix(tag)
    kind, r = h % 100, h >> 32
    if kind < 3:
        return 20 + r % 80
    if kind < 5:
        return 260000 + r % 100000
    if kind < 30:
        return 20000 + r % 60000
    return 2000 + r % 18000


def make_read(tag):
    seed = np.uint64(mix(tag) & 0xFFFFFFFF)
    steps = np.arange(read_length(tag), dtype=np.uint64) * np.uint64(2654435761) + seed
    signal = 300 + ((steps & np.uint64(0xFFFFFFFF)) >> np.uint64(16)) % np.uint64(400)
    return {
        "read_tag": tag,
        "read_id": f"example-read-{tag}",
        "daq_offset": 4.0,
        "daq_scaling": 0.2,
        "sampling_rate": 4000.0,
        "start_time": tag * 40000,
        # Needed only by a duplex configuration.
        "channel": 1 + tag % 512,
        "mux": 1 + tag % 4,
        "run_id": "example-run",
        "raw_data": signal.astype(np.int16),
    }


def give_up_after_s(args):
    """How long a dead address takes: each attempt waits four query
    time-outs for an answer, and attempts go on until the connect time-out
    has passed, so the last one ends after it."""
    attempt_ms = 4 * args.query_timeout
    attempts = max(1, -(-args.connect_timeout * 1000 // attempt_ms))
    return -(-attempts * attempt_ms // 1000)


def connect_with_progress(client, address, args):
    """Connects on a thread of its own while this one says what is going on."""
    print(f"connecting {args.threads} clients to {address} with configuration {args.config} "
          f"(gives up after about {give_up_after_s(args)} s without an answer)")
    outcome = []
    connecting = threading.Thread(target=lambda: outcome.append(client.connect()), daemon=True)
    started = time.monotonic()
    connecting.start()
    while True:
        connecting.join(2.0)
        if not connecting.is_alive():
            return outcome[0]
        status = client.get_status()
        print(f"still connecting to {address} ({getattr(status, 'name', status)}, "
              f"{time.monotonic() - started:.0f} s)")


def run(strandpy, address, args):
    """Returns the exit code."""
    Strandlink = strandpy.Strandlink
    client = Strandlink(address, args.config, args.threads)
    params = {"client_name": "stream_reads", "max_reads_queued": 100,
              "query_timeout": args.query_timeout, "reconnect_timeout": args.connect_timeout}
    if args.align_ref:
        params["align_ref"] = args.align_ref
    if client.set_params(params) != Strandlink.success:
        return fail("parameters refused")
    result = connect_with_progress(client, address, args)
    if result != Strandlink.success:
        fail(f"cannot connect to {address}: {result.name} {client.get_error_message()}")
        if result == Strandlink.timed_out:
            fail("no answer within the bound; check the address, or allow longer with --connect-timeout S")
        return 1
    config, _ = client.get_basecalling_config()
    print(f"connected {args.threads} clients to {address}, model {config.get('model_version_id')}")

    completed = []
    done_sending = threading.Event()

    def collect():
        # Collecting on its own thread: the library keeps calling while the
        # sending thread waits for queue space.
        while not done_sending.is_set():
            groups = client.get_completed_reads()
            completed.extend(groups)
            if not groups:
                time.sleep(0.01)

    collector = threading.Thread(target=collect)
    collector.start()
    started = time.monotonic()
    last_report = started
    passed = set()
    samples_passed = 0
    pass_results = {}
    try:
        for tag in range(1, args.reads + 1):
            read = make_read(tag)
            outcome = Strandlink.queue_full
            while outcome == Strandlink.queue_full:
                outcome = client.pass_read(read, 200)
                pass_results[outcome.name] = pass_results.get(outcome.name, 0) + 1
            if outcome == Strandlink.not_accepting_reads:
                # The connection is gone: what was passed is still collected
                # and summed up.
                fail(f"the client takes no more reads: {client.get_error_message()}")
                break
            if outcome != Strandlink.read_accepted:
                fail(f"read {tag} refused: {outcome.name}")
                continue
            passed.add(tag)
            samples_passed += len(read["raw_data"])
            if time.monotonic() - last_report > 2:
                last_report = time.monotonic()
                print(f"progress: {len(passed)}/{args.reads} passed, {len(completed)} back")
        limit = "no limit" if args.finish_timeout == 0 else f"{args.finish_timeout} s"
        print(f"{len(passed)} of {args.reads} reads passed; waiting for the last ones to come back (up to {limit})")
        result = client.finish(args.finish_timeout)
    finally:
        done_sending.set()
        collector.join()
    completed.extend(client.get_completed_reads())
    disconnected = client.disconnect()
    elapsed = time.monotonic() - started

    tally = Tally(completed, passed, args.reads)
    print(tally.reads_line())
    print(f"reads in:            {len(passed)} of {args.reads} passed, {samples_passed} samples, "
          f"from {args.threads} threads")
    print(tally.split_line())
    print(f"bases called:        {tally.bases}, mean qscore {tally.mean_qscore:.1f}, "
          f"{tally.with_sam} reads with SAM text")
    print("pass_read results:   " + " ".join(f"{name}={count}" for name, count in sorted(pass_results.items())))
    closed = ("nothing to do, finish had closed the connection" if disconnected == Strandlink.no_connection
              else disconnected.name)
    print(f"finish: {result.name}, disconnect: {closed}")
    elapsed = max(elapsed, 1e-9)
    print(f"time:                {elapsed:.1f} s, {tally.back / elapsed:.0f} reads/s, "
          f"{samples_passed / elapsed / 1e6:.1f} M samples/s")
    problems = tally.problems()
    if result != Strandlink.success:
        problems.append(f"finish: {result.name}")
    if problems:
        print("FAILED: " + ", ".join(problems))
        return 1
    print("OK: every read came back once")
    return 0


# A read of this many samples or fewer comes back at once, uncalled.
TOO_SHORT_TO_CALL = 99


class Tally:
    """Each read of --reads once, in one of five kinds: called, too short to
    call, handed back uncalled, not passed (refused, or never tried once the
    client took no more) or missing (passed and never back); a split read
    counts once among the called, its pieces apart. Also what else went
    wrong."""

    def __init__(self, groups, passed, reads):
        pieces = {}  # read tag -> reads back under it
        groups_of = {}  # read tag -> groups it came back in
        called_tags = set()
        short_tags = set()
        self.bases = 0
        qscores = []
        self.with_sam = 0
        for group in groups:
            tag = group[0]["read_tag"]
            groups_of[tag] = groups_of.get(tag, 0) + 1
            pieces[tag] = pieces.get(tag, 0) + len(group)
            for read in group:
                sequence = read["datasets"].get("sequence")
                if sequence is not None:
                    called_tags.add(tag)
                    self.bases += len(sequence)
                elif len(read["datasets"].get("raw_data", ())) <= TOO_SHORT_TO_CALL:
                    short_tags.add(tag)
                if "mean_qscore" in read["metadata"]:
                    qscores.append(read["metadata"]["mean_qscore"])
                if "alignment_sam_record" in read["metadata"]:
                    self.with_sam += 1
        back = {tag for tag in pieces if tag in passed}
        self.called = len(called_tags & back)
        self.too_short = len((short_tags & back) - called_tags)
        self.back = len(back)
        self.handed_back = self.back - self.called - self.too_short
        self.not_passed = reads - len(passed)
        self.missing = len(passed) - self.back
        split = [tag for tag in called_tags & back if pieces[tag] > 1]
        self.split = len(split)
        self.split_pieces = sum(pieces[tag] for tag in split)
        self.mean_qscore = sum(qscores) / len(qscores) if qscores else 0.0
        self.unexpected = len(pieces) - self.back
        self.twice = sum(1 for tag, count in groups_of.items() if count > 1 and tag in passed)

    def reads_line(self):
        total = self.back + self.not_passed + self.missing
        return (f"reads:               {total}: {self.called} called, {self.too_short} too short to call, "
                f"{self.handed_back} handed back uncalled, {self.not_passed} not passed, {self.missing} missing")

    def split_line(self):
        return f"split by the server: {self.split} of the called reads, back in {self.split_pieces} pieces"

    def problems(self):
        """What keeps the run from being a success: empty when every read
        was passed and came back once, called or too short to call."""
        counts = [(self.not_passed, "not passed"), (self.missing, "missing"), (self.twice, "came back twice"),
                  (self.unexpected, "never passed"), (self.handed_back, "handed back uncalled")]
        return [f"{count} {what}" for count, what in counts if count]


def main():
    args = parse_args()
    global np
    import numpy as np

    strandpy = import_strandpy()
    if strandpy is None:
        return fail(f"the Python module strandpy is not built (or not on PYTHONPATH); "
                    f"`{BUILD_COMMAND}` builds it and runs this example")

    # The work runs on a thread of its own, so that this one is free to take
    # SIGINT and SIGTERM at once, even while the library blocks.
    def stop(signal_number, _frame):
        raise KeyboardInterrupt(signal.Signals(signal_number).name)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    servers = []
    try:
        return start_and_run(strandpy, args, servers)
    except KeyboardInterrupt as interrupt:
        name = str(interrupt) or "SIGINT"
        fail(f"stopped by {name}, stopping the test server if one was started")
        for server in servers:
            stop_test_server(server)
        sys.stderr.flush()
        # The client may be blocked in the library; nothing is left to save.
        os._exit(128 + getattr(signal.Signals, name, signal.SIGINT).value)


def start_and_run(strandpy, args, servers):
    """Starts the test server unless given an address (noting it in
    `servers` at once), runs the example and stops the server."""
    address = args.address
    if address:
        _, host = address_form_problem(address)
        problem = host_problem(address, host) if host else None
        if problem:
            return fail(f"cannot connect: {problem}")
    if not address:
        program = args.test_server or find_test_server(strandpy)
        if program is None:
            return fail("no test server found beside strandpy; build it with `cmake --build <build dir> --target "
                        "test_server` and give --test-server PATH, or give --address ENDPOINT of a running server")
        address = start_test_server(program, servers)
        if not servers:
            return fail(address)
        print(f"started the test server on {address}")
    status = []
    worker = threading.Thread(target=lambda: status.append(run(strandpy, address, args)), daemon=True)
    worker.start()
    while worker.is_alive():
        worker.join(0.5)
    for server in servers:
        stop_test_server(server)
    return status[0] if status else 1


if __name__ == "__main__":
    sys.exit(main())

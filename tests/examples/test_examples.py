"""The example programs as a user meets them: --help, bad options and
addresses, the argument lines the README and docs/ show, a dead address, a stop
(SIGINT, SIGTERM, or SIGKILL, which they cannot see coming) while the test
server they started runs, the summary's counts, the README's programs, each
part of a called read as examples/read_results.cpp prints it, the links
between the README and docs/, that the reference names every public
member of the C++ headers and of the Python module, that docs/test-server.md
names what the test server's --help lists, that the README names the packages
of scripts/setup.sh, that scripts/test_all.sh --help runs nothing, and the main
job's refusal of a build directory it cannot write and its turn taking on one
build directory.

Run by ctest with STREAM_READS (the C++ example), READ_RESULTS (the
example that prints a called read), STRANDLINK_TEST_SERVER and, where the
build has the Python module, STRANDPY_DIR. Bounds are
generous: an expected time of a few seconds against a bound of a minute,
where the faults meant here take five minutes or for ever.
"""

import contextlib
import fcntl
import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
PYTHON_EXAMPLE = REPO / "examples" / "stream_reads.py"
ADDRESS_FORMS = ["tcp://HOST:PORT", "HOST:PORT", "ipc://PATH"]
STREAM_READS = os.environ.get("STREAM_READS", "")
TEST_SERVER = os.environ.get("STRANDLINK_TEST_SERVER", "")
STRANDPY_DIR = os.environ.get("STRANDPY_DIR", "")
READ_RESULTS = os.environ.get("READ_RESULTS", "")

# A connect that keeps its bound takes the bound plus up to four query
# time-outs; one that does not takes the library's 300 s reconnect period.
BOUND_S = 60


def cpp_command(*args):
    return [STREAM_READS, *args]


def python_command(*args):
    return [sys.executable, str(PYTHON_EXAMPLE), *args]


def python_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = STRANDPY_DIR
    return env


EXAMPLES = [
    pytest.param(cpp_command, None, "--threads", id="cpp",
                 marks=pytest.mark.skipif(not STREAM_READS, reason="STREAM_READS not given")),
    pytest.param(python_command, python_env, "--threads", id="python",
                 marks=pytest.mark.skipif(not STRANDPY_DIR, reason="no strandpy in this build")),
]


def run(command, env, *args, timeout=BOUND_S):
    return subprocess.run(command(*args), env=env() if env else None, capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.parametrize("command,env,workers", EXAMPLES)
def test_help_goes_to_stdout_with_the_defaults(command, env, workers):
    done = run(command, env, "--help")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    for option in ("--address", "--test-server", "--reads", workers, "--connect-timeout", "--query-timeout",
                   "--finish-timeout", "--align-ref"):
        assert option in done.stdout
    # The defaults are shown: the same read count in both examples, 10 s to
    # connect, which with 5000 ms per answer makes a dead address fail after
    # one attempt of four answers' time.
    text = done.stdout
    assert "4000" in text[text.rindex("--reads"):text.rindex(workers)]
    connect_help = text[text.rindex("--connect-timeout"):text.rindex("--query-timeout")]
    assert "10" in connect_help and "after 20 s" in connect_help
    assert "5000" in text[text.rindex("--query-timeout"):text.rindex("--finish-timeout")]


@pytest.mark.parametrize("command,env,workers", EXAMPLES)
@pytest.mark.parametrize("option,value", [
    ("--reads", "-5"),
    ("--reads", "1e3"),
    ("--reads", "20abc"),
    ("--reads", "0"),
    ("--reads", " 7"),
    ("WORKERS", "4294967297"),
    ("--connect-timeout", "1.5"),
    ("--query-timeout", "0"),
    ("--finish-timeout", "-1"),
])
def test_a_bad_value_names_the_option(command, env, workers, option, value):
    option = workers if option == "WORKERS" else option
    done = run(command, env, f"{option}={value}", "--address", "ipc:///nonexistent/never-reached")
    assert done.returncode == 2, done.stdout + done.stderr
    assert option in done.stderr
    assert "connecting" not in done.stdout


@pytest.mark.parametrize("command,env,workers", EXAMPLES)
@pytest.mark.parametrize("args,code,named", [
    # Every setting is an option: a bare word is no read count.
    (["100"], 2, ["100"]),
    (["--address", "nonsense"], 2, ["nonsense", *ADDRESS_FORMS]),
    (["--address", "tcp://"], 2, ADDRESS_FORMS),
    (["--address", "tcp://127.0.0.1"], 2, ADDRESS_FORMS),
    (["--address", ":5555"], 2, ADDRESS_FORMS),
    (["--address", "udp://127.0.0.1:5555"], 2, ADDRESS_FORMS),
    (["--address", "ipc://"], 2, ["ipc://PATH"]),
    (["--address", "127.0.0.1:0"], 2, ["1 to 65535"]),
    (["--address", "tcp://127.0.0.1:65536"], 2, ["1 to 65535"]),
    (["--address", "localhost:99999999999"], 2, ["1 to 65535"]),
    # A name reserved never to resolve.
    (["--address", "tcp://no-such-host.invalid:5555"], 1, ["no-such-host.invalid", "does not resolve"]),
], ids=["stray-argument", "no-form", "tcp-nothing", "tcp-no-port", "no-host", "other-transport", "ipc-no-path",
        "port-0", "port-65536", "port-huge", "host-unknown"])
def test_a_bad_argument_or_address_is_refused_before_any_wait(command, env, workers, args, code, named):
    done = run(command, env, *args, "--connect-timeout", "600")
    assert done.returncode == code, done.stdout + done.stderr
    for text in named:
        assert text in done.stderr
    assert "connecting" not in done.stdout
    assert "Traceback" not in done.stderr


@pytest.fixture(scope="module")
def running_servers(tmp_path_factory):
    """A test server on a loopback port and one on an ipc path."""
    assert TEST_SERVER, "STRANDLINK_TEST_SERVER not given"
    path = tmp_path_factory.mktemp("ipc") / "server"
    # --parent: they stop with this process, however it ends.
    servers = [subprocess.Popen([TEST_SERVER, "--example", "--parent", str(os.getpid()), *where],
                                stdout=subprocess.PIPE, text=True)
               for where in ([], ["--ipc", str(path)])]
    try:
        endpoints = [server.stdout.readline().split(" on ")[-1].strip() for server in servers]
        yield endpoints
    finally:
        for server in servers:
            server.terminate()
            server.wait(timeout=BOUND_S)


@pytest.mark.parametrize("command,env,workers", EXAMPLES)
@pytest.mark.parametrize("form", ["tcp://127.0.0.1:PORT", "localhost:PORT", "PORT", "IPC"])
def test_an_address_of_each_accepted_form_reaches_the_server(command, env, workers, form, running_servers):
    tcp, ipc = running_servers
    port = tcp.rsplit(":", 1)[1]
    address = ipc if form == "IPC" else form.replace("PORT", port)
    done = run(command, env, "--address", address, "--reads", "20", workers, "2", "--connect-timeout", "30")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "OK: every read came back" in done.stdout


@pytest.mark.parametrize("command,env,workers", EXAMPLES)
def test_an_unknown_option_is_named(command, env, workers):
    done = run(command, env, "--reeds", "5")
    assert done.returncode == 2
    assert "--reeds" in done.stderr


@pytest.mark.parametrize("command,env,workers", EXAMPLES)
def test_a_dead_address_fails_within_its_bound_with_a_message(command, env, workers, tmp_path):
    address = f"ipc://{tmp_path}/no-server-here"
    started = time.monotonic()
    done = run(command, env, "--address", address, "--connect-timeout", "1", "--query-timeout", "1000")
    elapsed = time.monotonic() - started
    assert done.returncode == 1, done.stdout + done.stderr
    assert elapsed < BOUND_S
    assert f"connecting to {address}" in done.stdout or f"clients to {address}" in done.stdout
    # One attempt of four 1 s answers outlasts the 1 s bound.
    assert "gives up after about 4 s" in done.stdout
    assert f"cannot connect to {address}: timed_out" in done.stderr
    assert "--connect-timeout" in done.stderr


@pytest.mark.parametrize("command,env,workers", EXAMPLES)
def test_connecting_is_said_at_once_and_the_program_stops_on_sigterm(command, env, workers, tmp_path):
    # A bound far beyond the test: the line must come while it still tries.
    address = f"ipc://{tmp_path}/no-server-here"
    process = subprocess.Popen(command("--address", address, "--connect-timeout", "600"),
                               env=env() if env else None, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        line = process.stdout.readline()
        while line and address not in line:
            line = process.stdout.readline()
        assert "connecting" in line and address in line
        assert process.poll() is None
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=BOUND_S)
        assert process.returncode == 128 + signal.SIGTERM
        assert "SIGTERM" in process.stderr.read()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def wrapped_test_server(tmp_path):
    """The test server behind a script that notes its process id."""
    assert TEST_SERVER, "STRANDLINK_TEST_SERVER not given"
    pid_file = tmp_path / "server.pid"
    wrapper = tmp_path / "test_server"
    wrapper.write_text(f"#!/bin/sh\necho $$ > '{pid_file}'\nexec '{TEST_SERVER}' \"$@\"\n")
    wrapper.chmod(0o755)
    return wrapper, pid_file


def is_running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has stopped; only its parent has not collected it yet.
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("command,env,workers", EXAMPLES)
@pytest.mark.parametrize("stop_signal", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL],
                         ids=["SIGINT", "SIGTERM", "SIGKILL"])
def test_a_stop_signal_stops_the_test_server_it_started(command, env, workers, stop_signal, tmp_path):
    # SIGKILL stands for every end the example cannot see coming (SIGPIPE,
    # SIGHUP, a crash): the server then stops by itself.
    wrapper, pid_file = wrapped_test_server(tmp_path)
    process = subprocess.Popen(command("--test-server", str(wrapper), "--reads", "1000000000"),
                               env=env() if env else None, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        # Streaming: the server is up and the client connected.
        for line in process.stdout:
            if line.startswith("connected"):
                break
        server_pid = int(pid_file.read_text())
        assert is_running(server_pid)
        process.send_signal(stop_signal)
        process.wait(timeout=BOUND_S)
        assert process.returncode == (-stop_signal if stop_signal == signal.SIGKILL else 128 + stop_signal)
        deadline = time.monotonic() + BOUND_S
        while is_running(server_pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not is_running(server_pid)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def test_the_python_example_without_its_module_names_the_command_that_builds_it(tmp_path):
    # A checkout with nothing built yet.
    copy = tmp_path / "examples" / "stream_reads.py"
    copy.parent.mkdir()
    shutil.copy(PYTHON_EXAMPLE, copy)
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    helped = subprocess.run([sys.executable, str(copy), "--help"], env=env, capture_output=True, text=True,
                            timeout=BOUND_S)
    assert helped.returncode == 0 and "--connect-timeout" in helped.stdout
    done = subprocess.run([sys.executable, str(copy)], env=env, capture_output=True, text=True, timeout=BOUND_S)
    assert done.returncode == 1
    assert "bash scripts/main_job.sh --python" in done.stderr
    assert "Traceback" not in done.stderr


@pytest.mark.parametrize("parent,code", [("other", 1), ("0", 2), ("12x", 2)])
def test_the_test_server_refuses_a_parent_that_is_not_its_own(parent, code):
    # "other": a real process, but not the one that starts the server.
    value = str(os.getppid()) if parent == "other" else parent
    done = subprocess.run([TEST_SERVER, "--example", "--parent", value], capture_output=True, text=True,
                          timeout=BOUND_S)
    assert done.returncode == code, done.stderr
    assert "test_server listening" not in done.stdout


def test_server_help_names_only_rules_the_server_takes():
    # Every name and example its --help lists, all given at once: a name
    # the server does not know stops it with a usage error naming the rule.
    helped = subprocess.run([TEST_SERVER, "--help"], capture_output=True, text=True, timeout=BOUND_S)
    assert helped.returncode == 0
    text = helped.stdout

    def names_after(heading, until):
        block = text[text.index(heading) + len(heading):text.index(until, text.index(heading))]
        return re.findall(r"\b[A-Z_a-z]{3,}\b", block)

    requests = names_after("REQUEST is * (any) or one of", "ACTION is one of")
    replies = names_after("REPLY is one of", "e.g.")
    fields = names_after("FIELD:", "e.g.")
    spoils = names_after("e.g. --fault missing:qstring@2", "a reply spoiled so")
    assert "PASS_FIRST_RAW_BLOCK" in requests and "NONE_PENDING" in replies and "sequence" in fields
    examples = [shlex.split(line.split("e.g.", 1)[1]) for line in text.splitlines() if "e.g." in line]
    args = [arg for example in examples for arg in example]
    args += [arg for name in requests for arg in ("--on", f"{name}#1000000=silence")]
    args += [arg for name in replies for arg in ("--on", f"QUERY#1000000={name}")]
    args += [arg for name in fields for arg in ("--fault", f"missing_later:{name}@id=none")]
    args += [arg for name in spoils for arg in ("--fault", f"{name}@id=none")]
    assert len(examples) >= 9
    server = subprocess.Popen([TEST_SERVER, "--example", "--parent", str(os.getpid()), *args],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = server.stdout.readline()
        assert first.startswith("test_server listening on"), server.stderr.read()
    finally:
        server.terminate()
        server.wait(timeout=BOUND_S)


def documents():
    """The README and the documents beside it under docs/."""
    return [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]


def main_job_argument_lines():
    """Every argument line the README and docs/ show for the main job, and
    those of the script's own usage, without --python: both examples take
    each."""
    script = (REPO / "scripts" / "main_job.sh").read_text()
    usage = "".join(line for line in script.splitlines(keepends=True) if line.startswith("#"))
    texts = [path.read_text() for path in documents()] + [usage]
    lines = set()
    for text in texts:
        for match in re.finditer(r"scripts/main_job\.sh((?: [^`\n#]*)?)", text):
            args = [arg for arg in shlex.split(match.group(1)) if arg != "--python"]
            lines.add(tuple(args))
    return sorted(lines)


def test_the_readme_shows_main_job_argument_lines():
    lines = main_job_argument_lines()
    assert ("--reads", "20000", "--threads", "8") in lines
    assert any("--address" in line for line in lines)


@pytest.mark.parametrize("command,env,workers", EXAMPLES)
@pytest.mark.parametrize("line", main_job_argument_lines() + [("--clients", "2")],
                         ids=lambda line: " ".join(line) or "no-arguments")
def test_each_argument_line_of_the_readme_is_taken(command, env, workers, line, tmp_path):
    # Taken means it goes as far as connecting: a usage error would exit
    # with 2 before. The address is one where nothing listens, tried once.
    # (--clients is the Python example's older name of --threads.)
    if line == ("--clients", "2") and command is cpp_command:
        pytest.skip("the Python example's alias")
    dead = f"ipc://{tmp_path}/no-server-here"
    args = [dead if any(word in arg for word in ("HOST", "PORT", "ADDRESS")) else arg for arg in line]
    if "--address" not in args:
        args += ["--address", dead]
    args += ["--connect-timeout", "0", "--query-timeout", "1"]
    done = run(command, env, *args)
    assert done.returncode == 1, done.stdout + done.stderr
    assert f"cannot connect to {dead}: timed_out" in done.stderr


@contextlib.contextmanager
def server_started_with(*options):
    """A test server of the example set, with further options, on a
    loopback port of its own; yields its address."""
    assert TEST_SERVER, "STRANDLINK_TEST_SERVER not given"
    server = subprocess.Popen([TEST_SERVER, "--example", "--parent", str(os.getpid()), *options],
                              stdout=subprocess.PIPE, text=True)
    try:
        yield server.stdout.readline().split(" on ")[-1].strip()
    finally:
        server.terminate()
        server.wait(timeout=BOUND_S)


SUMMARY_READS = re.compile(r"^reads:\s+(\d+): (\d+) called, (\d+) too short to call, (\d+) handed back uncalled, "
                           r"(\d+) not passed, (\d+) missing$", re.MULTILINE)


def summary_counts(stdout):
    """An example's summary as a dict: the reads of --reads in their five
    kinds (they add up to "reads"), the reads passed with their samples, the
    split reads with their pieces, and the bases called."""
    reads = SUMMARY_READS.search(stdout)
    passed = re.search(r"^reads in:\s+(\d+) of \d+ passed, (\d+) samples", stdout, re.MULTILINE)
    split = re.search(r"^split by the server:\s+(\d+) of the called reads, back in (\d+) pieces", stdout,
                      re.MULTILINE)
    bases = re.search(r"^bases called:\s+(\d+)", stdout, re.MULTILINE)
    assert reads and passed and split and bases, stdout
    names = ["reads", "called", "too_short", "handed_back", "not_passed", "missing", "passed", "samples", "split",
             "pieces", "bases"]
    numbers = reads.groups() + passed.groups() + split.groups() + bases.groups()
    return dict(zip(names, (int(n) for n in numbers)))


def assert_each_read_counted_once(counts, reads):
    kinds = ["called", "too_short", "handed_back", "not_passed", "missing"]
    assert counts["reads"] == reads
    assert sum(counts[kind] for kind in kinds) == reads, counts
    assert counts["passed"] == reads - counts["not_passed"], counts


@pytest.mark.parametrize("command,env,workers", EXAMPLES)
def test_the_summary_counts_a_split_read_once(command, env, workers):
    # Every fourth read comes back in three pieces: each counts once among
    # the reads, its pieces apart.
    with server_started_with("--fault", "split:3@%4") as address:
        done = run(command, env, "--address", address, "--reads", "40", workers, "2")
    assert done.returncode == 0, done.stdout + done.stderr
    counts = summary_counts(done.stdout)
    assert_each_read_counted_once(counts, 40)
    assert counts["called"] + counts["too_short"] == 40
    assert counts["split"] > 0 and counts["pieces"] == 3 * counts["split"]


@pytest.mark.parametrize("command,env,workers", EXAMPLES)
@pytest.mark.parametrize("rules,reads,threads,none,some", [
    # The server answers the connect (with its one heartbeat per client) and
    # the reads passed, then nothing more: the connection times out and,
    # given no time to reconnect, the client hands every read back uncalled.
    (["GET_FIRST_CALLED_BLOCK=silence", "HEARTBEAT_PING#2+=silence"], 20, 1, ["called"], ["handed_back"]),
    # The server falls silent in the middle of the stream: the reads queued
    # or at the server come back uncalled, and with far more reads than fit
    # in the queues some are refused.
    (["PASS_FIRST_RAW_BLOCK#30+=silence"], 1000, 2, [], ["handed_back", "not_passed"]),
], ids=["silent-after-taking-reads", "silent-midway"])
def test_the_summary_counts_each_read_once_when_the_connection_ends(command, env, workers, rules, reads, threads,
                                                                    none, some):
    options = [word for rule in rules for word in ("--on", rule)]
    with server_started_with(*options) as address:
        done = run(command, env, "--address", address, "--reads", str(reads), workers, str(threads),
                   "--connect-timeout", "0", "--query-timeout", "500")
    assert done.returncode == 1, done.stdout + done.stderr
    counts = summary_counts(done.stdout)
    assert_each_read_counted_once(counts, reads)
    assert all(counts[kind] == 0 for kind in none) and all(counts[kind] > 0 for kind in some), counts
    assert "all reads passed" not in done.stdout
    assert f"{counts['passed']} of {reads} reads passed" in done.stdout
    problems = [f"{counts[kind]} {what}" for kind, what in
                [("not_passed", "not passed"), ("missing", "missing"), ("handed_back", "handed back uncalled")]
                if counts[kind]]
    assert re.search(r"^FAILED: " + re.escape(", ".join(problems)) + r"(, |$)", done.stdout, re.MULTILINE), \
        done.stdout


@pytest.mark.skipif(not STREAM_READS or not STRANDPY_DIR, reason="needs both examples")
def test_both_examples_send_the_same_reads_for_the_same_arguments():
    # Reads are a function of their tags: the same reads, samples and
    # called bases, whether passed from threads of one client (C++) or from
    # one thread to several clients (Python).
    args = ["--reads", "300", "--threads", "3"]
    with server_started_with() as address:
        summaries = [run(command, env, "--address", address, *args)
                     for command, env in [(cpp_command, None), (python_command, python_env)]]
    for done in summaries:
        assert done.returncode == 0, done.stdout + done.stderr
    cpp, python = (summary_counts(done.stdout) for done in summaries)
    assert cpp == python
    # The reads are of every kind the examples mean to send: some too short
    # to call, some of several messages (over 256000 samples).
    assert cpp["too_short"] > 0 and cpp["samples"] > 300 * 10000


def fenced_blocks(text, language):
    """The code blocks of a Markdown text fenced with ```language."""
    blocks = []
    lines = iter(text.splitlines(keepends=True))
    for line in lines:
        if line.rstrip() == "```" + language:
            block = []
            for inner in lines:
                if inner.rstrip() == "```":
                    break
                block.append(inner)
            blocks.append("".join(block))
    return blocks


@pytest.mark.parametrize("language,example", [("cpp", "minimal.cpp"), ("python", "minimal.py")])
def test_the_readme_programs_are_the_examples_the_install_test_runs(language, example):
    # tests/api/install_test.sh builds and runs the examples against the
    # installed package; the README shows them word for word.
    readme = (REPO / "README.md").read_text()
    assert (REPO / "examples" / example).read_text() in fenced_blocks(readme, language)


# What docs/cpp.md runs examples/read_results.cpp with: a configuration that
# calls modified bases besides the example set, and its index and BED file.
MODBASE_CONFIG = "signal_model_hac_modbases"
READ_RESULTS_RUNS = {
    "example-set": [],
    "modified-bases-aligned": [MODBASE_CONFIG, "/data/references/lambda.fasta",
                               "/data/references/lambda_regions.bed"],
}


def run_read_results(args):
    with server_started_with("--config", MODBASE_CONFIG) as address:
        done = subprocess.run([READ_RESULTS, address, *args], capture_output=True, text=True, timeout=BOUND_S)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def printed_reads(stdout):
    """The reads read_results printed, by read id: each line "  key: value"
    under the read's line as a list of values under the key."""
    reads = {}
    fields = None
    for line in stdout.splitlines():
        heading = re.match(r"^(\S+) \(sub tag (\d+)\)$", line)
        if heading:
            fields = reads.setdefault(heading.group(1), {"sub tag": [heading.group(2)]})
        elif line.startswith("  ") and fields is not None:
            key, _, value = line.strip().partition(": ")
            fields.setdefault(key, []).append(value)
    return reads


def number(fields, key):
    return int(fields[key][0].split()[0])


@pytest.mark.skipif(not READ_RESULTS, reason="READ_RESULTS not given")
@pytest.mark.parametrize("run", READ_RESULTS_RUNS, ids=list(READ_RESULTS_RUNS))
def test_read_results_prints_each_part_of_a_called_read_consistently(run):
    args = READ_RESULTS_RUNS[run]
    stdout = run_read_results(args)
    assert stdout.splitlines()[-1] == "pass_read: success, success; finish: success", stdout
    reads = printed_reads(stdout)
    assert sorted(reads) == ["read-1", "read-2"], stdout

    # The read too short to call comes back uncalled, and has no SAM line.
    short = reads["read-2"]
    assert short["raw_data"] == ["50 samples"] and "uncalled" in short and "sequence" not in short
    assert short["no SAM line"] == ["Read read-2 does not contain a sequence! Cannot generate SAM line."]

    called = reads["read-1"]
    bases = number(called, "sequence_length")
    assert bases > 0
    assert number(called, "sequence") == number(called, "qstring") == bases
    assert number(called, "raw_data") == number(called, "duration") == 4000
    # One move for each stride of the signal after the trimmed samples, a 1
    # for each base.
    stride = number(called, "model_stride")
    moves = number(called, "movement")
    assert moves == number(called, "trimmed_events") == (4000 - number(called, "trimmed_samples")) // stride
    assert called["movement"] == [f"{moves} values, {bases} of them 1"]

    sam = called["SAM"]
    assert len(sam) >= 1
    columns = sam[0].split("\t")
    assert len(columns) >= 11 and columns[0] == "read-1" and len(columns[9]) == bases
    tags = columns[11:]
    assert tags[-1] == "dx:i:0" and any(tag.startswith("qs:f:") for tag in tags)
    move_tags = [tag for tag in tags if tag.startswith("mv:B:c,")]
    assert len(move_tags) == 1 and move_tags[0].split(",")[1] == str(stride)
    assert len(move_tags[0].split(",")) - 2 == moves

    if run == "example-set":
        # Not aligned: one unmapped line; no modified bases asked for.
        assert len(sam) == 1 and columns[1:9] == ["4", "*", "0", "0", "*", "*", "0", "0"]
        assert "base_mod_probs" not in called and "alignment_genome" not in called
        assert called["model_version_id"] == ["signal_model_hac@v5.0.0"]
    else:
        # A matrix of one row per base and one column per channel of the
        # alphabet; the SAM line names as many bases in its MN tag.
        shape = re.fullmatch(r'(\d+) x (\d+), alphabet "(.*)"', called["base_mod_probs"][0])
        assert shape, called["base_mod_probs"]
        rows, cols, alphabet = int(shape.group(1)), int(shape.group(2)), shape.group(3)
        assert rows == bases and cols == len(alphabet.split()) > 0
        for row in [value for key, values in called.items() if key.startswith("base ") for value in values]:
            assert len(row.split()) == cols
        assert f"MN:i:{bases}" in tags and any(tag.startswith("MM:Z:") for tag in tags)
        assert called["model_version_id"] == [f"{MODBASE_CONFIG}@v1.0.0"]
        # An alignment to the example set's reference, or the server's
        # unmapped line.
        assert called["alignment_genome"] in (["lambda"], ["*"])
        assert columns[2] in ("lambda", "*")


@pytest.mark.skipif(not READ_RESULTS, reason="READ_RESULTS not given")
def test_the_reference_shows_what_read_results_prints():
    # docs/cpp.md shows the output of a run against the test server, whose
    # calls are a function of the samples; its SAM line is abridged (a field
    # ending in "..." stands for one that begins so), tabs shown as spaces.
    reference = "\n".join(section((REPO / "docs" / "cpp.md").read_text(), "## Reads coming back"))
    (shown,) = fenced_blocks(reference, "text")
    printed = run_read_results(READ_RESULTS_RUNS["modified-bases-aligned"]).splitlines()
    shown = shown.splitlines()
    assert len(shown) == len(printed)
    for shown_line, printed_line in zip(shown, printed):
        if "..." not in shown_line:
            assert shown_line == printed_line
            continue
        label, _, fields = shown_line.partition(": ")
        printed_label, _, printed_fields = printed_line.partition(": ")
        assert label == printed_label
        words, columns = fields.split(" "), printed_fields.split("\t")
        assert len(words) == len(columns), printed_line
        for word, column in zip(words, columns):
            assert column.startswith(word[:-3]) if word.endswith("...") else column == word, (word, column)


def heading_anchors(text):
    """The anchors a Markdown renderer gives the headings of a text: lower
    case, punctuation dropped, spaces as hyphens."""
    anchors = set()
    in_fence = False
    for line in text.splitlines():
        if line.startswith("```"):
            in_fence = not in_fence
        elif not in_fence and line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            anchors.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return anchors


def test_the_links_between_the_readme_and_docs_lead_somewhere():
    # The reference moved from the README into docs/: a link left pointing
    # at a section of the old place, or a path not made relative to its
    # new folder, leads nowhere.
    broken = []
    for path in documents():
        for target in re.findall(r"\]\(([^)\s]+)\)", path.read_text()):
            if re.match(r"[a-z]+:", target):
                continue
            file_part, _, anchor = target.partition("#")
            linked = (path.parent / file_part).resolve() if file_part else path
            if not linked.exists():
                broken.append(f"{path.relative_to(REPO)}: {target}")
            elif anchor and anchor not in heading_anchors(linked.read_text()):
                broken.append(f"{path.relative_to(REPO)}: {target} (no such section)")
    assert not broken


def section(text, heading):
    """The lines of a Markdown text under `heading`, up to the next heading
    of its level or above."""
    level = heading.split(" ", 1)[0]
    lines = text.splitlines()
    assert heading in lines, f"no section {heading!r}"
    start = lines.index(heading) + 1
    end = next((i for i in range(start, len(lines))
                if re.match(r"#{1,%d} " % len(level), lines[i])), len(lines))
    return lines[start:end]


def listed_in_members_table(path):
    """The text of the code spans in the table rows of the document's
    Members section."""
    rows = [line for line in section(path.read_text(), "## Members") if line.startswith("|")]
    return " ".join(span for row in rows for span in re.findall(r"`([^`]+)`", row))


def names_missing_from(names, text):
    return sorted(name for name in names
                  if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(name), text))


def declared_in_headers():
    """The public names of the installed client headers: the public members
    of their exported classes (functions and types), their exported free
    functions and their structs, classes and enumerations."""
    names = set()
    for header in ("strandlink.h", "read.h", "server_query.h", "result.h"):
        text = (REPO / "api" / "include" / "apps" / header).read_text()
        text = re.sub(r"//[^\n]*", "", text)
        for match in re.finditer(r"class STRANDLINK_EXPORT (\w+) \{(.*?)\n(?:private:|\};)", text, re.S):
            names.add(match.group(1))
            public = match.group(2)
            names.update(re.findall(r"^    (?:static )?[\w:<>,&* ]*?[ &*](\w+)\(", public, re.M))
            names.update(re.findall(r"^    (?:using|struct|enum class STRANDLINK_EXPORT) (\w+)(?: =| \{| :)",
                                    public, re.M))
        names.update(re.findall(r"^STRANDLINK_EXPORT [\w:<>&* ]*?[ &*](\w+)\(", text, re.M))
        names.update(re.findall(r"^(?:struct|enum class) (\w+)(?: : [\w:]+)? \{", text, re.M))
    return names


def test_the_cpp_reference_has_a_line_for_every_public_member():
    # "The interface in full" is a promise: a member a header adds and no
    # line of docs/cpp.md's Members table names is one a reader never finds.
    names = declared_in_headers()
    assert {"Strandlink", "no_more_data", "num_buffered_samples", "get_connected_server_info", "get_api_version",
            "get_server_internal_state", "generate_barcode_name", "extract_sam_and_bed_lines", "VersionTag",
            "ConnectedServerInfo", "AlignmentSamLine", "to_string", "PassReadResult"} <= names
    assert not names_missing_from(names, listed_in_members_table(REPO / "docs" / "cpp.md"))


@pytest.mark.skipif(not STRANDPY_DIR, reason="no strandpy in this build")
def test_the_python_reference_has_a_line_for_every_public_member():
    # What the module offers, as Python lists it: the class's methods,
    # static methods and enumerations, and the module's functions.
    listing = subprocess.run(
        [sys.executable, "-c",
         "import strandpy\n"
         "S = strandpy.Strandlink\n"
         "print(*[n for n in dir(S) if not n.startswith('_') and callable(getattr(S, n))])\n"
         "print(*[n for n in dir(strandpy) if not n.startswith('_')])"],
        env=python_env(), capture_output=True, text=True, timeout=BOUND_S)
    assert listing.returncode == 0, listing.stderr
    names = set(listing.stdout.split())
    assert {"Strandlink", "get_server_stats", "get_protocol_version", "read_priority", "test_str_list_concat"} <= names
    assert not names_missing_from(names, listed_in_members_table(REPO / "docs" / "python.md"))


def test_the_test_server_document_lists_what_its_help_lists():
    # Each option with its items, each request, reply and action of --on,
    # each basecaller setting, and each fault and field of --fault, by name.
    # Names come from the entries of --help: an option line, or a line of
    # the indented lists, up to its description; elsewhere only names
    # written in capitals or with an underscore.
    helped = subprocess.run([TEST_SERVER, "--help"], capture_output=True, text=True, timeout=BOUND_S)
    assert helped.returncode == 0
    names = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", helped.stdout))
    for line in helped.stdout.splitlines()[1:]:
        entry = re.sub(r"--[a-z-]+", "", re.split(r"\s{2,}", line.strip())[0])
        if entry.startswith("e.g."):
            continue
        if line.startswith("  --") or len(line) - len(line.lstrip()) >= 29:
            names.update(re.findall(r"[A-Za-z][A-Za-z_]+", entry))
        else:
            names.update(re.findall(r"\b(?:[A-Z][A-Z_]+|[A-Za-z]+_[A-Za-z_]+)\b", line))
    assert {"--basecaller", "NO_MORE_DATA", "REQUEST_FAILED", "silence", "restart", "polls_before_ready", "lose",
            "garbage", "bed_lines", "both_ends"} <= names
    assert not names_missing_from(names, (REPO / "docs" / "test-server.md").read_text())


def apt_packages(text):
    return [word for line in re.findall(r"apt-get install (.*?)(?:#|$)", text.replace("\\\n", " "), re.M)
            for word in line.split() if not word.startswith("-")]


def test_the_readme_names_the_packages_the_setup_installs():
    # The Install section names them for those who install by hand: the
    # main level's and the Python module's, as scripts/setup.sh has them.
    setup = (REPO / "scripts" / "setup.sh").read_text()
    wanted = []
    for level in ("MAIN", "PYTHON"):
        wanted += re.search(r"^%s=\((.*?)\)" % level, setup, re.M | re.S).group(1).split()
    install = "\n".join(section((REPO / "README.md").read_text(), "### Install"))
    assert sorted(apt_packages(install)) == sorted(wanted)


@pytest.mark.parametrize("args,code", [(["--help"], 0), (["-h"], 0), (["--bogus"], 2)])
def test_the_test_command_says_what_it_runs_and_runs_nothing(args, code, tmp_path):
    # A copy of the script beside a package set-up that fails: a run that
    # went past the arguments would end there, with that set-up's status.
    (tmp_path / "scripts").mkdir()
    shutil.copy(REPO / "scripts" / "test_all.sh", tmp_path / "scripts" / "test_all.sh")
    (tmp_path / "scripts" / "setup.sh").write_text("exit 97\n")
    done = subprocess.run(["bash", str(tmp_path / "scripts" / "test_all.sh"), *args], capture_output=True, text=True,
                          timeout=BOUND_S)
    assert done.returncode == code, done.stdout + done.stderr
    usage = done.stdout if code == 0 else done.stderr
    for part in ("build/plain", "build/asan", "build/tsan", "tests/python", "scripts/fuzz.sh", "JOBS"):
        assert part in usage
    assert not (tmp_path / "build").exists()


def test_the_main_job_names_a_build_directory_it_cannot_write(tmp_path):
    # A read-only checkout: its build directory cannot be made. The refusal
    # comes before anything is installed or built.
    unwritable = tmp_path / "file"
    unwritable.write_text("")
    env = dict(os.environ, MAIN_JOB_BUILD_DIR=str(unwritable / "build"))
    done = subprocess.run(["bash", str(REPO / "scripts" / "main_job.sh"), "--reads", "5"], env=env,
                          capture_output=True, text=True, timeout=BOUND_S)
    assert done.returncode == 1
    assert f"MAIN_JOB_BUILD_DIR={unwritable / 'build'}" in done.stderr
    assert "CMake" not in done.stderr


def test_a_second_main_job_on_one_build_directory_waits_for_the_first(tmp_path):
    # This test holds the lock as a first main job building there would.
    # The second says that it waits and builds nothing; once the lock is
    # given up it takes it and goes on (it is stopped then).
    build = tmp_path / "build"
    build.mkdir()
    env = dict(os.environ, MAIN_JOB_BUILD_DIR=str(build))
    with open(build / ".main-job.lock", "w") as first:
        fcntl.flock(first, fcntl.LOCK_EX)
        process = subprocess.Popen(["bash", str(REPO / "scripts" / "main_job.sh"), "--reads", "5"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                   start_new_session=True)
        try:
            line = process.stderr.readline()
            assert "waiting" in line and str(build) in line, line
            assert process.poll() is None
            assert not (build / "library").exists()
            fcntl.flock(first, fcntl.LOCK_UN)
            # The second job now holds the lock: a try of it fails.
            deadline = time.monotonic() + BOUND_S
            taken = False
            while not taken and process.poll() is None and time.monotonic() < deadline:
                with open(build / ".main-job.lock", "w") as probe:
                    try:
                        fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
                        fcntl.flock(probe, fcntl.LOCK_UN)
                        time.sleep(0.01)
                    except BlockingIOError:
                        taken = True
            assert taken
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()

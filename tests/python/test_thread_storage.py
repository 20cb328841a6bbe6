"""Threads that run out of memory, in a Python program. The interpreter loads
the C++ runtime with the module, so a thread gets the runtime's per-thread
storage (the state every C++ exception needs) only when it first uses it, and
the process ends should memory be out at that moment. The importing thread
makes it at import, every thread the library starts makes it as it starts,
and any other thread at its first entry into the module (a method, the
constructor, repr, deallocation, a static query, a module function), so that
a first exception when memory is out is caught like any other:
get_completed_reads then raises MemoryError or returns part of the reads, and
once memory is back every read comes back once.

Each case runs in a fresh process: the state under test is a thread's first
use, and a process that ends must fail the test, not the run."""

import os
import pathlib

import pytest

import strandpy
from conftest import CONFIG, run_python

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# Whether the calling thread has its block of a loaded object's thread-local
# storage (null until the thread first uses it; asking does not make it).
HAS_STORAGE = """
import ctypes

_libc = ctypes.CDLL(None)
_libc.dlopen.restype = ctypes.c_void_p
_libc.dlopen.argtypes = [ctypes.c_char_p, ctypes.c_int]
_libc.dlinfo.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
RTLD_LAZY, RTLD_NOLOAD, RTLD_DI_TLS_DATA = 1, 4, 10


def has_storage(name):
    handle = _libc.dlopen(name.encode(), RTLD_LAZY | RTLD_NOLOAD)
    assert handle, name + " is not loaded"
    block = ctypes.c_void_p()
    assert _libc.dlinfo(handle, RTLD_DI_TLS_DATA, ctypes.byref(block)) == 0
    return block.value is not None
"""

AFTER_IMPORT = HAS_STORAGE + """
import strandpy
print(has_storage("libstdc++.so.6"), has_storage("libstrandlink.so.0"))
"""


def test_the_importing_thread_has_the_runtime_storage_after_import():
    # The runtime's block and the library's; nothing after the import may
    # make them: the import alone must have.
    run = run_python(AFTER_IMPORT)
    assert (run.returncode, run.stdout) == (0, "True True\n"), run.stderr


FIRST_ENTRY = HAS_STORAGE + """
import sys, threading
import strandpy

Strandlink = strandpy.Strandlink
address = sys.argv[1]
# Made on the importing thread; the other thread only uses or drops them.
held = [Strandlink(address, "%s")]
ENTRIES = {
    "constructor": lambda: held.append(Strandlink(address, "%s")),
    "repr": lambda: repr(held[0]),
    "deallocation": lambda: held.clear(),
    "static query": lambda: Strandlink.get_server_information(address, 10000),
    "version": Strandlink.get_protocol_version,
    "module function": lambda: strandpy.test_str_list_concat(["a", "b"]),
}
seen = []


def first_entry():
    ENTRIES[sys.argv[2]]()
    seen.append((has_storage("libstdc++.so.6"), has_storage("libstrandlink.so.0")))


# A thread started after the import, whose only call into the module is the
# one under test.
thread = threading.Thread(target=first_entry)
thread.start()
thread.join()
print(*seen)
""" % (CONFIG, CONFIG)


@pytest.mark.parametrize("entry", ["constructor", "repr", "deallocation", "static query", "version",
                                   "module function"])
def test_a_thread_has_the_storage_after_its_first_entry_of_any_kind(server, entry):
    # Each makes the runtime's block and the library's, whatever it does
    # with them itself.
    run = run_python(FIRST_ENTRY, server.address, entry)
    assert (run.returncode, run.stdout) == (0, "(True, True)\n"), run.stderr


THREAD_KINDS = """
import ctypes, sys, threading

probe = ctypes.CDLL(sys.argv[1])
probe.thread_storage_at_start.argtypes = [ctypes.c_char_p]
made = {kind: probe.thread_storage_at_start(kind.encode()) for kind in ("active_object", "detached", "client_worker")}
# A thread the library did not start has neither block: the check tells.
thread = threading.Thread(target=lambda: made.update(python_thread=probe.thread_storage_here()))
thread.start()
thread.join()
print("made:", made, flush=True)
"""


def test_every_kind_of_library_thread_has_the_storage_before_its_first_work():
    # The probe holds the library's parts and starts a pool worker, a
    # detached thread and a client's worker, and reports for each, from its
    # first work, 1 for the runtime's block plus 2 for the library's. The
    # client's worker then throws, its first exception, which ends the
    # connection attempt.
    probe = pathlib.Path(strandpy.__file__).parent / "thread_storage_probe.so"
    run = run_python(THREAD_KINDS, str(probe))
    assert run.returncode == 0, run.stderr
    # The worker's exception ended the attempt and was reported, once (on
    # standard output: the probe installs no log sinks, and the logging's
    # default one writes there).
    output = run.stdout.splitlines()
    assert sum(line.endswith("Connection error. [failed] probe: the attempt ends here") for line in output) == 1, output
    # Where the sanitizer's run preloads the runtime, every thread gets its
    # block of it as it is made.
    other = 1 if UNDER_ASAN else 0
    assert "made: " + str(dict(active_object=3, detached=3, client_worker=3, python_thread=other)) in output, output


COLLECT_WITHOUT_MEMORY = """
import ctypes, errno, resource, sys, threading
import strandpy
from conftest import make_read

Strandlink = strandpy.Strandlink
READS = 200
obj = Strandlink(sys.argv[1], "%s")
assert obj.set_params({"query_timeout": 10000, "connection_timeout": 10000, "move_enabled": True,
                       "max_reads_queued": READS}) == Strandlink.success
assert obj.connect() == Strandlink.success, obj.get_error_message()
for tag in range(READS):
    assert obj.pass_read(make_read(tag, samples=200000), 30000) == Strandlink.read_accepted
assert obj.finish(600) == Strandlink.success

libc = ctypes.CDLL(None, use_errno=True)
libc.malloc.argtypes = [ctypes.c_size_t]
libc.malloc.restype = None  # no Python object made per call


def fill_heap():
    # Takes every block the C heap can still give, down to the smallest:
    # afterwards every allocation fails, the call's first included. Nothing
    # taken is given back; the process ends soon.
    size = 1 << 20
    while size >= 8:
        ctypes.set_errno(0)
        libc.malloc(size)
        if ctypes.get_errno() == errno.ENOMEM:
            size //= 2


def address_space():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()


soft, hard = resource.getrlimit(resource.RLIMIT_AS)
first = None


def collect_without_memory():
    global first
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (1 << 20), hard))
    try:
        if sys.argv[2] != "limit_only":
            fill_heap()
        first = obj.get_completed_reads()
    except MemoryError:
        pass
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


if sys.argv[2] == "heap_full_other_thread":
    # A thread started after the import, which has called the module but
    # never seen a C++ exception.
    failures = []

    def other_thread():
        try:
            obj.get_status()
            collect_without_memory()
        except BaseException as failure:  # raised again on the main thread
            failures.append(failure)
    worker = threading.Thread(target=other_thread)
    worker.start()
    worker.join()
    if failures:
        raise failures[0]
else:
    collect_without_memory()
rest = obj.get_completed_reads()
groups = (first or []) + rest
assert sorted(read["read_tag"] for group in groups for read in group) == list(range(READS)), groups
assert all(len(group) == 1 and len(group[0]["datasets"]["movement"]) > 0 for group in groups)
print("MemoryError" if first is None else ("all" if len(first) == READS else "part"))
obj.disconnect()
""" % CONFIG


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator draws on address space it reserved at start "
                                       "(a limit does not hold it) and ends the process when it has none")
@pytest.mark.parametrize("memory", [
    # The call's first allocation fails, and with it the first exception the
    # importing thread sees.
    "heap_full",
    # The same on a thread other than the importing one, whose first call
    # came before memory ran out.
    "heap_full_other_thread",
    # The limit alone: some reads convert before memory runs out.
    "limit_only",
])
def test_collecting_when_memory_is_out_raises_or_returns_part_and_keeps_every_read(server, memory):
    # Two hundred long reads with moves have come back. For the one call,
    # the address space may grow by a megabyte; every thread allocates from
    # the one heap, so that the limit is the process's.
    run = run_python(COLLECT_WITHOUT_MEMORY, server.address, memory,
                     extra_env={"GLIBC_TUNABLES": "glibc.malloc.arena_max=1"})
    assert run.returncode == 0, run.stderr[-3000:]
    # Memory ran out within the call: the case tests what it says.
    assert run.stdout in ("MemoryError\n", "part\n"), run.stdout

#!/usr/bin/env bash
# The main job: installs what is missing, builds libstrandlink and installs
# it into build/main-job/prefix, builds the example program against that
# installed package only, and streams reads through the project's test
# server on loopback (or, with --address ENDPOINT, through a real server).
# Further options go to the program (`--help` lists them):
#   bash scripts/main_job.sh --reads 20000 --threads 8
# With --python (anywhere among the arguments), it also builds the Python
# module strandpy, installs it with the library and runs the Python example
# (examples/stream_reads.py) over the installed module instead:
#   bash scripts/main_job.sh --python --reads 500
# It builds into build/main-job inside the checkout, or into the directory
# named by MAIN_JOB_BUILD_DIR (for a checkout that cannot be written):
#   MAIN_JOB_BUILD_DIR=/tmp/strandlink-main-job bash scripts/main_job.sh
# JOBS sets the build's parallelism (default: the number of cores):
#   JOBS=2 bash scripts/main_job.sh
# Two main jobs on one build directory take turns: the second waits (and
# says so) until the first has built and installed, then builds (nothing
# left to do) and runs its program beside the first's.
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")/.."

python=OFF
program_args=()
for arg in "$@"; do
  if [ "$arg" = "--python" ]; then
    python=ON
  else
    program_args+=("$arg")
  fi
done

out=${MAIN_JOB_BUILD_DIR:-build/main-job}
case "$out" in
  /*) ;;
  *) if [ -n "${MAIN_JOB_BUILD_DIR:-}" ]; then out=$caller_dir/$out; else out=$PWD/$out; fi ;;
esac
# Said before anything is built: a checkout that cannot be written otherwise
# ends in a CMake error about its build directory.
probe=""
if mkdir -p "$out" 2>/dev/null; then
  probe=$(mktemp -p "$out" .writable.XXXXXX 2>/dev/null) || probe=""
fi
if [ -z "$probe" ]; then
  if [ -n "${MAIN_JOB_BUILD_DIR:-}" ]; then
    echo "main_job.sh: cannot write MAIN_JOB_BUILD_DIR=$MAIN_JOB_BUILD_DIR; name a writable directory." >&2
  else
    echo "main_job.sh: cannot write $out: the main job builds inside the checkout, which must be writable," >&2
    echo "or give it a writable build directory:" >&2
    echo "  MAIN_JOB_BUILD_DIR=/tmp/strandlink-main-job bash scripts/main_job.sh ${*}" >&2
  fi
  exit 1
fi
rm -f "$probe"

# One build at a time per build directory: two builds writing the same
# objects and archives corrupt each other. The lock covers the package set-up
# too (two apt-get runs collide as well) and is given up before the program
# runs, so a second job only waits for the first one's build.
exec {lock_fd}>"$out/.main-job.lock"
if ! flock -n "$lock_fd"; then
  echo "main_job.sh: another main job is building in $out; waiting for it to finish building" >&2
  flock "$lock_fd"
fi
unlock() {
  flock -u "$lock_fd"
  exec {lock_fd}>&-
}

if [ "$python" = ON ]; then bash scripts/setup.sh python; else bash scripts/setup.sh main; fi

JOBS=${JOBS:-$(nproc)}
targets=(strandlink strandlink_data_model test_server)
if [ "$python" = ON ]; then targets+=(strandpy); fi

# The library alone: no tests, no benchmarks, so no GoogleTest. Configured
# only for a new tree, a change to or from --python, or after a configure
# that did not finish (its cache is newer than its build file): configuring
# a tree again changes the order of some compiler flags, and with them the
# command of part of the library, which would then be compiled again. The
# build runs CMake again by itself when the project's CMake files change.
cache=$out/library/CMakeCache.txt
if [ ! -f "$out/library/build.ninja" ] || [ "$cache" -nt "$out/library/build.ninja" ] ||
   ! grep -qx "STRANDLINK_BUILD_PYTHON:BOOL=$python" "$cache" 2>/dev/null; then
  cmake -S . -B "$out/library" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DSTRANDLINK_BUILD_BENCH=OFF -DSTRANDLINK_BUILD_PYTHON="$python" >/dev/null
fi
cmake --build "$out/library" -j "$JOBS" --target "${targets[@]}"
# Installs what was built: the library and its package, and strandpy when
# it was built.
cmake --install "$out/library" --prefix "$out/prefix" >/dev/null

if [ "$python" = ON ]; then
  unlock
  exec env PYTHONPATH="$out/prefix/lib/python3.11/site-packages${PYTHONPATH:+:$PYTHONPATH}" \
    STRANDLINK_TEST_SERVER="$out/library/testing/test_server" \
    /usr/bin/python3 examples/stream_reads.py ${program_args[@]+"${program_args[@]}"}
fi

cmake -S examples -B "$out/examples" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$out/prefix" -DSTRANDLINK_TEST_SERVER="$out/library/testing/test_server" >/dev/null
cmake --build "$out/examples" -j "$JOBS"
unlock

exec "$out/examples/stream_reads" ${program_args[@]+"${program_args[@]}"}

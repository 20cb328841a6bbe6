#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three ways:
#   build/plain    plain build, all tests
#   build/asan     AddressSanitizer + UndefinedBehaviorSanitizer, all tests
#   build/tsan     ThreadSanitizer, the tests of the threaded parts
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<EOF
usage: bash scripts/test_all.sh [--help]

Every test of the project, as .ci/run runs it:
  1. installs what the tests need (scripts/setup.sh test: the Debian
     packages of the build, GoogleTest, Google Benchmark, pytest, samtools,
     clang; through apt-get, as root or with sudo);
  2. builds and runs every test three ways, each in a tree of its own:
       build/plain   plain build, every ctest test
       build/asan    AddressSanitizer + UndefinedBehaviorSanitizer, every
                     ctest test, then the engine soak (100 server restarts
                     while reads stream)
       build/tsan    ThreadSanitizer, the tests labelled threaded
  3. runs the Python tests (tests/python) over the module of build/plain and
     of build/asan, with Debian's /usr/bin/python3;
  4. fuzzes every fuzz target for 30 s (scripts/fuzz.sh, in build/fuzz).
Everything is built inside the checkout, under build/. Output goes to the
terminal; ctest also keeps each tree's log in <tree>/Testing/Temporary/, and
a fuzzing finding is written to build/fuzz/findings/<target>/. A failing test
does not stop the run; a failing configure or build of one of the three trees
does. Exits 0 when everything passed, non-zero otherwise.

Environment:
  JOBS   parallelism of the builds and of ctest (default: the number of
         cores, $(nproc) here); also of the fuzz targets' build when set
         (otherwise 3)
  FUZZ_SECONDS, FUZZ_PARALLEL   passed on to scripts/fuzz.sh
EOF
}

for arg in "$@"; do
  case "$arg" in
    -h|--help)
      usage
      exit 0
      ;;
    *)
      echo "test_all.sh: unknown argument '$arg'" >&2
      usage >&2
      exit 2
      ;;
  esac
done

bash scripts/setup.sh test

JOBS=${JOBS:-$(nproc)}
source scripts/test_env.sh

status=0

configure build/plain ""
cmake --build build/plain -j "$JOBS"
ctest --test-dir build/plain -j "$JOBS" --output-on-failure || status=1

configure build/asan address
cmake --build build/asan -j "$JOBS"
ctest --test-dir build/asan -j "$JOBS" --output-on-failure || status=1
# The engine soak: 100 server restarts while reads stream, under ASan.
build/asan/tests/soak/engine_soak --restarts 100 || status=1

configure build/tsan thread
cmake --build build/tsan -j "$JOBS" --target threaded_tests
ctest --test-dir build/tsan -j "$JOBS" -L "^threaded$" --output-on-failure || status=1

if [ -f python/CMakeLists.txt ] && [ -d tests/python ]; then
  # The module, its test-only companion and the test server of the plain
  # build; Debian's interpreter, the one the module is built for.
  if cmake --build build/plain -j "$JOBS" --target strandpy strandpy_probe test_server; then
    run_python_tests plain || status=1
    run_python_tests asan || status=1
  else
    status=1
  fi
fi

bash scripts/fuzz.sh || status=1

exit $status

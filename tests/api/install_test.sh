#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds the consumer
# program and the README's program (examples/minimal.cpp) against it twice
# (find_package, pkg-config) and runs them, the README's program against the
# test server. Where the build has the Python module and no sanitizer, the
# README's Python program (examples/minimal.py) runs over the installed
# module too.
# usage: install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR "EXTRA_CXX_FLAGS" EXAMPLES_DIR TEST_SERVER
set -euo pipefail
build=$1
source=$2
flags=${3:-}
examples=$4
test_server=$5

work=$(mktemp -d)
server_pid=""
trap '[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in apps/strandlink.h apps/read.h apps/result.h apps/server_query.h data_model/metadata.h common/export.h \
  bam/bam_index.h bam/bam_record.h bam/bam_utils.h bam/bgzf.h bam/sam_line.h; do
  test -f "$prefix/include/strandlink/$f" || { echo "not installed: include/strandlink/$f" >&2; exit 1; }
done

# The test server the README's programs talk to; --parent: it stops with
# this script, however it ends.
"$test_server" --example --parent $$ >"$work/server.txt" &
server_pid=$!
for _ in $(seq 300); do
  grep -q "^test_server listening on " "$work/server.txt" && break
  sleep 0.1
done
address=$(sed -n 's/^test_server listening on //p' "$work/server.txt")
[ -n "$address" ] || fail "the test server did not start"

# The README's program: the read comes back called.
run_minimal() {  # program
  "$@" "$address" >"$work/minimal.txt" 2>&1 || { cat "$work/minimal.txt" >&2; fail "$* failed"; }
  grep -Eq "^read-1: [1-9][0-9]* bases$" "$work/minimal.txt" || { cat "$work/minimal.txt" >&2; fail "$*: no read"; }
  echo "the README's program passed: $*"
}

# find_package, with Boost out of reach: the public headers use none of
# it, so the package must not ask for it.
cmake -S "$source" -B "$work/cmake" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON -DMINIMAL_SOURCE="$examples/minimal.cpp" \
  >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"
run_minimal "$work/cmake/minimal"

# pkg-config, as the README shows it
pc_dir=$(dirname "$(find "$prefix" -name strandlink.pc | head -1)")
export PKG_CONFIG_PATH=$pc_dir
libdir=$(pkg-config --variable=libdir strandlink)
# Boost's shared libraries by their run-time file names only: linking with
# -lboost_... would need Boost's development packages.
if pkg-config --libs strandlink | grep -Eq -- '-lboost_'; then
  echo "pkg-config asks for Boost's development libraries: $(pkg-config --libs strandlink)" >&2
  exit 1
fi
# shellcheck disable=SC2046,SC2086
c++ -std=c++17 $flags "$source/consumer.cc" -o "$work/consumer_pc" $(pkg-config --cflags --libs strandlink) \
  -Wl,-rpath,"$libdir"
"$work/consumer_pc"
# shellcheck disable=SC2046,SC2086
(cd "$examples" && c++ -std=c++17 $flags minimal.cpp -o "$work/minimal_pc" $(pkg-config --cflags --libs strandlink) \
  -Wl,-rpath,$(pkg-config --variable=libdir strandlink))
run_minimal "$work/minimal_pc"

# The Python module over the installed package only: a sanitizer build's
# module loads only with its run-time preloaded.
module_dir=$prefix/lib/python3.11/site-packages
if [ -z "$flags" ] && compgen -G "$module_dir/strandpy*.so" >/dev/null; then
  run_minimal env PYTHONPATH="$module_dir" /usr/bin/python3 "$examples/minimal.py"
fi
echo "install test passed"

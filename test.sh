#!/usr/bin/env bash
# Builds the test tree (ASan + UBSan) and runs the whole suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/setup"
"$root/scripts/check-layers"
build="${TESSARIN_TEST_BUILD:-$root/build/test}"
# Paths inside the checkout enter ccache's keys relative to it, so a fresh
# clone in any folder reuses what an earlier build of the same sources made.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# Benchmarks measure release builds (build/release); a sanitizer build of
# them measures nothing, so the test tree leaves them out unless asked
# (TESSARIN_TEST_BENCH=ON).
# Line tables only (-g1): sanitizer reports keep their file:line frames, and
# the tree stays small enough for a shared CI disk.
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DTESSARIN_SANITIZE=ON \
    -DTESSARIN_BUILD_BENCH="${TESSARIN_TEST_BENCH:-OFF}"
fi
cmake --build "$build"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"

#!/usr/bin/env bash
# Builds vesk-node and runs every test: the normal build, the same suite under ASan+UBSan, and the
# Windows build under Wine. Each phase prints its time.
set -euo pipefail
cd "$(dirname "$0")/.."
phase() { printf '\n=== %s (%ds since start)\n' "$*" "$SECONDS"; }

phase "dependencies"
bash scripts/deps.sh libgtest-dev libgmock-dev googletest libbenchmark-dev curl python3 procps iproute2

jobs=$(nproc)
# Paths relative to the clone let ccache reuse objects across clones in other folders.
export CCACHE_BASEDIR="$PWD"
phase "build"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON
cmake --build build/test -j "$jobs"
phase "tests"
ctest --test-dir build/test --output-on-failure -j "$jobs"

phase "sanitizer build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_WERROR=ON -DVESK_SANITIZE=ON
cmake --build build/asan -j "$jobs"
phase "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

if [[ -f scripts/test-windows.sh ]]; then
  phase "windows"
  bash scripts/test-windows.sh
fi
phase "done"

#!/usr/bin/env bash
# Builds the Windows program with mingw-w64 (scripts/build-windows.sh) and runs its tests under
# Wine: the unit tests of common, store, platform and app as Windows programs, then vesk-node.exe
# itself through the end-to-end checks (tests/e2e). Each phase prints its time.
#
# Wine runs headless in a fresh prefix that is thrown away afterwards; every call is bounded by
# `timeout` and reads standard input from /dev/null.
# Environment: VESK_WIN_BUILD_DIR (default build/windows), as for build-windows.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${VESK_WIN_BUILD_DIR:-build/windows}
phase() { printf '\n=== windows tests: %s (%ds since start)\n' "$*" "$SECONDS"; }

phase "dependencies"
bash scripts/deps.sh wine wine64 python3

# Only what runs below: the program and the unit tests of the libraries that run on Windows as
# they stand (the others are exercised through the program).
tests=(common store platform app)
targets=(vesk-node)
for name in "${tests[@]}"; do targets+=("vesk_${name}_tests"); done
bash scripts/build-windows.sh "${targets[@]}"
start=$SECONDS

phase "wine prefix"
work=$(mktemp -d /tmp/vesk-wine.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko: nothing here needs them, and asking for them would wait for a download.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  timeout 60 wineserver -k >/dev/null 2>&1 || true
  timeout 60 wineserver -w >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
timeout 300 wineboot --init </dev/null >/dev/null 2>&1
timeout 120 wineserver -w
# One server for the whole run instead of one per program.
timeout 60 wineserver -p

failed=()
phase "unit tests"
for name in "${tests[@]}"; do
  exe=$build_dir/tests/vesk_${name}_tests.exe
  if [[ ! -f $exe ]]; then
    echo "skip: $exe not built"
    continue
  fi
  echo "--- $name"
  if ! timeout 900 wine "$exe" --gtest_brief=1 </dev/null; then
    failed+=("unit tests of $name")
  fi
done

phase "program"
exe=$root/$build_dir/vesk-node.exe
if [[ -f $exe ]]; then
  # The same end-to-end checks as on Linux, with the program run through Wine, plus the
  # Windows-only ones (windows_test.py), which borrow the platform tests' program as a helper.
  if ! (cd tests/e2e && VESK_NODE_CMD="timeout 120 wine $exe" VESK_E2E_PLATFORM=windows \
        VESK_WIN_HELPER="$root/$build_dir/tests/vesk_platform_tests.exe" PYTHONDONTWRITEBYTECODE=1 \
        timeout 1200 python3 -m unittest discover -p '*_test.py' </dev/null); then
    failed+=("end-to-end checks")
  fi
else
  echo "skip: $exe not built"
fi

phase "done in $((SECONDS - start))s under wine"
if ((${#failed[@]})); then
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi

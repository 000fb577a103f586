#!/usr/bin/env bash
# Builds the Windows program into build-win/ (MinGW-w64) and runs its tests under Wine: one fresh
# Wine prefix and one wineserver for the whole run, both gone afterwards. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  ${CI:+-DOMBRIX_WERROR=ON} >/dev/null
cmake --build build-win -j"$(nproc)"

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  if [ -n "${xvfb_pid:-}" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
# The tray icon needs an X display: a virtual one for the run.
if [ -z "${DISPLAY:-}" ]; then
  display=:$((100 + RANDOM % 800))
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$display
fi
# A wineserver kept for the whole run: each test's start then takes milliseconds instead of a second.
/usr/lib/wine/wineserver64 -f -p &
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
cd build-win
# Each test takes seconds. Under Wine a test process was seen, rarely, to stay after its last line
# (passed, then never ending) or a first tray icon to fail on a loaded machine: such a test gets a
# short time-out and up to two more tries, and ctest's output still shows every failed try.
ctest -j"$(nproc)" --output-on-failure --timeout 60 --repeat until-pass:3 "$@"

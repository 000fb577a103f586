#!/usr/bin/env bash
# Builds the Windows program and the Windows benchmark into build-win/ and runs the benchmark under
# Wine (a fresh prefix, one wineserver, a virtual display for the tray; all gone afterwards):
# bench/README.md says what it measures. Not part of the tests. An argument sets the rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-win -j"$(nproc)" --target ombrix-service win_bench winsock_echo plain_relay

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  if [ -n "${xvfb_pid:-}" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  display=:$((100 + RANDOM % 800))
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$display
fi
/usr/lib/wine/wineserver64 -f -p &
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
/usr/lib/wine/wine64 ping.exe -n 1000000 127.0.0.1 </dev/null >/dev/null 2>&1 &
cd build-win
/usr/lib/wine/wine64 win_bench.exe ombrix-service.exe winsock_echo.exe plain_relay.exe "${1:-5}" </dev/null

#!/usr/bin/env bash
# Builds the Windows program and the Windows benchmark into build-win/ and runs the benchmark under
# Wine (a fresh prefix, one wineserver, a virtual display for the tray; all gone afterwards):
# bench/README.md says what it measures. Not part of the tests. An argument sets the rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-win -j"$(nproc)" --target ombrix-service win_bench winsock_echo plain_relay

. tools/wine-prefix.sh
cd build-win
/usr/lib/wine/wine64 win_bench.exe ombrix-service.exe winsock_echo.exe plain_relay.exe "${1:-5}" </dev/null

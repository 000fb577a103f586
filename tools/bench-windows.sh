#!/usr/bin/env bash
# Builds the Windows program and the Windows benchmark into build-win/ and runs the benchmark under
# Wine (a fresh prefix, one wineserver, a virtual display for the tray; all gone afterwards):
# bench/README.md says what it measures. Not part of the tests. An argument sets the rounds. The
# program measured is the one `cmake --install` gives a user: the build's exe without its debug
# information (which Wine reads in at every start: about 55 MB in a RelWithDebInfo build).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-win -j"$(nproc)" --target ombrix-service win_bench winsock_echo plain_relay

. tools/wine-prefix.sh
cd build-win
mkdir -p bench
x86_64-w64-mingw32-strip --strip-debug -o bench/ombrix-service.exe ombrix-service.exe
/usr/lib/wine/wine64 win_bench.exe "Z:${PWD//\//\\}\\bench\\ombrix-service.exe" winsock_echo.exe plain_relay.exe "${1:-5}" </dev/null

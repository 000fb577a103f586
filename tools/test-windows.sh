#!/usr/bin/env bash
# Builds the Windows program into build-win/ (MinGW-w64) and runs its tests under Wine: one fresh
# Wine prefix and one wineserver for the whole run, both gone afterwards. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  ${CI:+-DOMBRIX_WERROR=ON} >/dev/null
cmake --build build-win -j"$(nproc)"

. tools/wine-prefix.sh
cd build-win
ctest -j"$(nproc)" --output-on-failure --timeout 120 "$@"

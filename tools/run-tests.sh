#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the Linux build in build/, then the Windows
# build in build-win/ under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh build -DOMBRIX_TESTS=ON
(cd build && ctest -j"$(nproc)" --output-on-failure --timeout 300)
bash tools/test-windows.sh

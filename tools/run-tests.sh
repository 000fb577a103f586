#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh build -DOMBRIX_TESTS=ON
cd build
ctest -j"$(nproc)" --output-on-failure --timeout 300

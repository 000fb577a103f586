#!/usr/bin/env bash
# Configures and builds into build/ (or the folder given as $1, with extra CMake options after it);
# every target, or only $OMBRIX_BUILD_TARGET when that is set.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CI:+-DOMBRIX_WERROR=ON} "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)" ${OMBRIX_BUILD_TARGET:+--target "$OMBRIX_BUILD_TARGET"}

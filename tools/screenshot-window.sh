#!/usr/bin/env bash
# Screenshots of the settings window in each of its states, written into OUT_DIR (default
# build/screenshots): the real service under Xvfb with trayer, in a private network namespace and
# a private home (see tools/screenshot-window.mjs for the list).
# Needs the page tests' npm packages (tools/install-deps.sh installs them) and a build with
# the close_window helper.
# Usage: tools/screenshot-window.sh [BUILD_DIR] [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
out=$(realpath -m "${2:-$build/screenshots}")
export OMBRIX_SERVICE_EXE="$build/ombrix-service" OMBRIX_CLOSE_WINDOW="$build/tests/close_window"
exec unshare -n sh -c 'ip link set lo up && exec node tools/screenshot-window.mjs "$0"' "$out"

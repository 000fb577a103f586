#!/usr/bin/env bash
# Installs what is missing, builds the service alone (no tests, no benchmarks) and runs it in the
# foreground of this terminal until it is quit from its tray menu (退出).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh --service
OMBRIX_BUILD_TARGET=ombrix-service bash tools/build.sh build -DOMBRIX_TESTS=OFF
data=${APPDATA:-${XDG_CONFIG_HOME:-$HOME/.config}}/ombrix/service
cat >&2 <<EOT
ombrix-service runs in the foreground; quit it from its tray menu (退出).
(Ctrl+C ends it as a crash would: run.flag stays, so a browser's bridge starts it again.)
Log: $data/service.log
EOT
exec build/ombrix-service

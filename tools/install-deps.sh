#!/usr/bin/env bash
# Installs what building, running and testing ombrix-service needs on Debian 12; with --service,
# only what building and running the service needs (no test or benchmark packages).
set -euo pipefail
cd "$(dirname "$0")/.."
service_only=false
[ "${1:-}" = --service ] && service_only=true

packages=(
  cmake g++ make pkg-config
  libasio-dev nlohmann-json3-dev libbrotli-dev brotli
  python3 unicode-data  # the case-mapping tables are generated from the Unicode Character Database
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6dbus6 fonts-wqy-microhei
  nodejs npm
)
test_packages=(
  libicu-dev  # only the unit test that checks the case-mapping tables against ICU
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium  # end-to-end tests with a real browser
  libglib2.0-bin  # gio: a desktop's own reader starts our launchers in the tests
  desktop-file-utils  # desktop-file-validate checks the desktop entries the service writes
  dbus dbus-daemon python3-dbus python3-gi xvfb xauth trayer x11-apps imagemagick socat xdotool
  x11-utils libx11-dev  # the settings window's test: xprop, and a WM_DELETE_WINDOW sender
  iproute2  # ip: each integration test brings up the loopback of its own network namespace
  g++-mingw-w64-x86-64-posix wine64 googletest  # the Windows build (build-win) and its tests under Wine
)
$service_only || packages+=("${test_packages[@]}")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian on a developer's machine.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm packages of a folder, installed only when they are missing or its package files changed
# since they were: a stamp in node_modules keeps the checksum of package.json and its lock file.
npm_install_when_changed() {
  local dir=$1 stamp=$1/node_modules/.ombrix-installed want
  shift
  [ -f "$dir/package-lock.json" ] || return 0
  want=$(cat "$dir/package.json" "$dir/package-lock.json" | sha256sum | cut -d' ' -f1)
  if [ -d "$dir/node_modules" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then return 0; fi
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error "$@")
  echo "$want" >"$stamp"
}
npm_install_when_changed agent
$service_only && exit 0
# The settings page's tests: playwright-core (driving Debian's chromium) and ws (DevTools).
npm_install_when_changed tests/page
# Node.js for Windows (node.exe), which the Windows program's tests run under Wine: a package for
# another system than this one, so npm is told to take it all the same.
npm_install_when_changed tests/win32/node --force

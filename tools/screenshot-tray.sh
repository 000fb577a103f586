#!/usr/bin/env bash
# Screenshots of the tray: starts the service under Xvfb beside a tray host (trayer, XEmbed) in a
# private network namespace and a private home, and writes into OUT_DIR (default build/screenshots):
#   1-grey.png      right after start: the grey icon
#   2-colour.png    after a client said hello.hello over TCP: the colour icon
#   3-menu.png      the menu opened with a left click: 插件待命 · Edge（未登录） / 设置 / 退出
#   4-settings.png  the settings window opened from the menu
# and then quits through the menu (退出), checking exit code 0 and that run.flag is gone.
# Usage: tools/screenshot-tray.sh [SERVICE_EXE] [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build/ombrix-service}")
out=$(realpath -m "${2:-build/screenshots}")

if [ -z "${OMBRIX_SCREENSHOT_NETNS:-}" ]; then
  # A loopback of our own: the fixed port never meets another service.
  exec unshare -n env OMBRIX_SCREENSHOT_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$exe" "$out"
fi

mkdir -p "$out"
home=$(mktemp -d /tmp/ombrix-shot-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

# Xvfb takes a free display itself and writes its number once it is ready.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$home/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$home/display" ] && break; sleep 0.1; done
[ -s "$home/display" ] || { echo "screenshot-tray: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$home/display")

trayer --edge top --align right --widthtype request --height 40 --iconspacing 4 \
  --transparent false --tint 0x202020 --SetDockType true >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do xdotool search --class trayer >/dev/null 2>&1 && break; sleep 0.1; done

mkdir -p "$home"/{appdata,localappdata,tmp,home,xdg-config,xdg-data,xdg-runtime}
chmod 700 "$home/xdg-runtime"
log=$home/appdata/ombrix/service/service.log
env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY \
  APPDATA="$home/appdata" LOCALAPPDATA="$home/localappdata" HOME="$home/home" TMPDIR="$home/tmp" \
  XDG_CONFIG_HOME="$home/xdg-config" XDG_DATA_HOME="$home/xdg-data" XDG_RUNTIME_DIR="$home/xdg-runtime" \
  QT_QPA_PLATFORM=xcb OMBRIX_AGENT_CORE=0 "$exe" </dev/null >"$home/stdout" 2>"$home/stderr" &
service=$!
pids+=($service)

wait_log() {  # wait_log TEXT SECONDS
  for _ in $(seq $(($2 * 10))); do
    grep -qF "$1" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "screenshot-tray: no \"$1\" in the log" >&2
  return 1
}
shot() { import -window root "$out/$1"; echo "wrote $out/$1"; }

# The docked icon: the window named after the product that the tray host gave a size.
find_icon() {
  local w
  for w in $(xdotool search --name '' 2>/dev/null); do
    [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "Zelvo MCP" ] || continue
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ "$WIDTH" -gt 1 ]; then icon_x=$((X + WIDTH / 2)) icon_y=$((Y + HEIGHT / 2)); return 0; fi
  done
  return 1
}

wait_log "tray built" 15
wait_log "listening on 127.0.0.1:17374" 15
for _ in $(seq 150); do find_icon && break; sleep 0.1; done
find_icon || { echo "screenshot-tray: the icon is not docked" >&2; exit 1; }
sleep 0.5  # its first image is drawn
shot 1-grey.png

# A client says hello; the browser then counts as online for 30 s, long enough for the shots.
hello='{"v":1,"type":"hello.hello","id":"m1","ts":0,"data":{"browser":"edge","extensionId":"shot","extensionVersion":"9.9.9","pluginBuildStamp":"shot"}}'
printf '%s\n' "$hello" | socat - TCP:127.0.0.1:17374 >"$home/replies" 2>&1
sleep 6  # one refresh tick (5 s) later the icon is in colour
shot 2-colour.png

# Left click on the icon opens the menu.
xdotool mousemove "$icon_x" "$icon_y" click 1
sleep 1
shot 3-menu.png

# The first key Down lands on 设置 (the status line is disabled).
xdotool key Down Return
timeout 60 xdotool search --sync --onlyvisible --name '^Zelvo MCP · 设置$' >/dev/null \
  || echo "screenshot-tray: the settings window did not appear" >&2
sleep 1
shot 4-settings.png

# 退出: the last item.
xdotool mousemove "$icon_x" "$icon_y" click 1
sleep 1
xdotool key Down Down Return
code=timeout
for _ in $(seq 50); do
  if ! kill -0 "$service" 2>/dev/null; then code=0; wait "$service" || code=$?; break; fi
  sleep 0.1
done
echo "quit from the tray: exit code $code; run.flag $([ -e "$home/appdata/ombrix/service/run.flag" ] && echo present || echo gone)"
echo "service log:"; cat "$log" 2>/dev/null || true

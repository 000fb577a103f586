# The Wine set-up shared by tools/test-windows.sh and tools/bench-windows.sh (sourced, not run): one
# fresh prefix and one wineserver for the whole run, a virtual display for the tray, all gone at exit.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine_prefix_cleanup() {
  /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  if [ -n "${xvfb_pid:-}" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap wine_prefix_cleanup EXIT
# The tray icon needs an X display: a virtual one for the run.
if [ -z "${DISPLAY:-}" ]; then
  display=:$((100 + RANDOM % 800))
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$display
fi
# A wineserver kept for the whole run: each program's start then takes milliseconds instead of a second.
/usr/lib/wine/wineserver64 -f -p &
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
# Node.js for Windows runs only on a system that reports Windows 10 or later.
/usr/lib/wine/wine64 winecfg /v win10 >/dev/null 2>&1
# Wine's own system processes (services.exe, explorer.exe /desktop, which hosts the tray) end a few
# seconds after the last program of the prefix and are started again by the next one, holding its
# standard error: a test's output pipe then stays open after the test has ended, until they end too,
# and a passed test runs into its time-out while other tests keep them busy. One program of Wine's
# own, running for the whole run on the null device, keeps them and their null streams alive.
/usr/lib/wine/wine64 ping.exe -n 1000000 127.0.0.1 </dev/null >/dev/null 2>&1 &

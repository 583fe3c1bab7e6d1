#!/bin/sh
# Runs a command on a private X server (Xvfb, on a free display it picks itself) with a
# private session bus, so the GTK suites need no real display and touch no desktop.
# Exits 77 (ctest: skipped) when Xvfb or the bus daemon is not installed.
# With --wm openbox first, the window manager runs on that server before the command starts
# (77 as well when it is not installed).
set -u
wm=
if [ "${1:-}" = "--wm" ]; then
  wm=$2
  shift 2
  if ! command -v "$wm" >/dev/null 2>&1; then
    echo "$wm is not installed: skipped" >&2
    exit 77
  fi
fi
if ! command -v Xvfb >/dev/null 2>&1 || ! command -v dbus-run-session >/dev/null 2>&1; then
  echo "Xvfb or dbus-run-session is not installed: skipped" >&2
  exit 77
fi
tmp=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
wm_pid=
trap '[ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null; kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$tmp"' EXIT INT TERM
i=0
while [ ! -s "$tmp/display" ]; do
  i=$((i + 1))
  if [ "$i" -gt 200 ] || ! kill -0 "$xvfb" 2>/dev/null; then
    echo "Xvfb did not start:" >&2
    cat "$tmp/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done
DISPLAY=":$(head -n 1 "$tmp/display")"
export DISPLAY
# No accessibility bus and no desktop settings daemon are there to be found.
# Nor a shader cache worth keeping: the suites' home folders go with each test.
NO_AT_BRIDGE=1
GSETTINGS_BACKEND=memory
MESA_SHADER_CACHE_DISABLE=true
export NO_AT_BRIDGE GSETTINGS_BACKEND MESA_SHADER_CACHE_DISABLE
if [ -n "$wm" ]; then
  # Not under a session manager; plain openbox starts no autostart programs.
  "$wm" --sm-disable >"$tmp/wm.log" 2>&1 &
  wm_pid=$!
  # Ready once it has announced itself on the root window.
  i=0
  while ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
    i=$((i + 1))
    if [ "$i" -gt 200 ] || ! kill -0 "$wm_pid" 2>/dev/null; then
      echo "$wm did not start:" >&2
      cat "$tmp/wm.log" >&2
      exit 1
    fi
    sleep 0.05
  done
fi
dbus-run-session -- "$@"
rc=$?
if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then
  echo "---- the X server's log" >&2
  cat "$tmp/xvfb.log" >&2
fi
exit "$rc"

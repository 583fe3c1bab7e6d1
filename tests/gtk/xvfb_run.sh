#!/bin/sh
# Runs a command on a private X server (Xvfb, on a free display it picks itself) with a
# private session bus, so the GTK suites need no real display and touch no desktop.
# Exits 77 (ctest: skipped) when Xvfb or the bus daemon is not installed.
# With --wm openbox first, the window manager runs on that server before the command starts
# (77 as well when it is not installed).
#
# Nothing it starts outlives it. The X server, the bus, the window manager and the command
# are started with TAMBLOR_TEST_SESSION naming this run, so everything they start carries it
# too, whatever process group or parent it ends up with. When the command ends, or the
# script is told to stop (TERM, INT, HUP), every process carrying the name is ended. When
# the script is killed outright (as ctest does at a timeout: KILL to it and its descendants),
# a watchdog outside its process tree does the same once it is gone.
set -u

# Ends every process of the run whose folder is $1: TERM first, KILL for what is still
# there a second later. Neither this script nor the grep carries the name.
sweep() {
  for sig in TERM KILL; do
    i=0
    while :; do
      pids=$(grep -lsxzF "TAMBLOR_TEST_SESSION=$1" /proc/[0-9]*/environ | sed -n 's|^/proc/\([0-9]*\)/environ$|\1|p')
      [ -z "$pids" ] && return 0
      [ "$i" -eq 0 ] && kill "-$sig" $pids 2>/dev/null
      i=$((i + 1))
      [ "$i" -gt 20 ] && break
      sleep 0.05
    done
  done
  [ -n "$pids" ] && echo "still running after KILL: $pids" >&2
}
# The watchdog (internal): waits for the end of its input, a pipe that only the script
# holds open, then ends what is left of the run and removes its folder.
if [ "${1:-}" = "--watchdog" ]; then
  cat >/dev/null
  sweep "$2"
  rm -rf "$2"
  exit 0
fi

wm=
if [ "${1:-}" = "--wm" ]; then
  wm=$2
  shift 2
  if ! command -v "$wm" >/dev/null 2>&1; then
    echo "$wm is not installed: skipped" >&2
    exit 77
  fi
fi
if ! command -v Xvfb >/dev/null 2>&1 || ! command -v dbus-daemon >/dev/null 2>&1; then
  echo "Xvfb or dbus-daemon is not installed: skipped" >&2
  exit 77
fi
tmp=$(mktemp -d)
# Twice removed (its parent exits at once) and in a session of its own, so that neither a
# kill of this process tree nor one of its process group reaches it. Everything else this
# script starts is given `9>&-`: the pipe ends when the script does.
mkfifo "$tmp/alive"
(setsid /bin/sh "$0" --watchdog "$tmp" <"$tmp/alive" >/dev/null 2>&1 &)
exec 9>"$tmp/alive"
session="TAMBLOR_TEST_SESSION=$tmp"

xvfb=
bus=
wm_pid=
cmd=
cleanup() {
  # The command runs in a process group of its own: what it left there goes first, then
  # the desktop around it, then whatever else carries the run's name.
  [ -n "$cmd" ] && kill -TERM "-$cmd" 2>/dev/null
  for p in $wm_pid $bus $xvfb; do kill "$p" 2>/dev/null; done
  sweep "$tmp"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

env "$session" Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 9>&- 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
# The session bus: the standard session policy, but nothing it could start on demand (the
# desktop's services, the accessibility bus: they would outlive the bus, in the user's own
# folders). Every peer a test needs is started by the test itself.
cat >"$tmp/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
env "$session" dbus-daemon --nofork --config-file="$tmp/bus.conf" --print-address=3 9>&- 3>"$tmp/bus" >"$tmp/bus.log" 2>&1 &
bus=$!
i=0
while [ ! -s "$tmp/display" ] || [ ! -s "$tmp/bus" ]; do
  i=$((i + 1))
  if [ "$i" -gt 200 ] || ! kill -0 "$xvfb" 2>/dev/null || ! kill -0 "$bus" 2>/dev/null; then
    echo "Xvfb or the session bus did not start:" >&2
    cat "$tmp/xvfb.log" "$tmp/bus.log" >&2
    exit 1
  fi
  sleep 0.05
done
DISPLAY=":$(head -n 1 "$tmp/display")"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$tmp/bus")
export DISPLAY DBUS_SESSION_BUS_ADDRESS
# No accessibility bus and no desktop settings daemon are there to be found.
# Nor a shader cache worth keeping: the suites' home folders go with each test.
NO_AT_BRIDGE=1
GSETTINGS_BACKEND=memory
MESA_SHADER_CACHE_DISABLE=true
export NO_AT_BRIDGE GSETTINGS_BACKEND MESA_SHADER_CACHE_DISABLE
if [ -n "$wm" ]; then
  # Not under a session manager; plain openbox starts no autostart programs.
  env "$session" "$wm" --sm-disable 9>&- >"$tmp/wm.log" 2>&1 &
  wm_pid=$!
  # For a test that holds the manager back a moment (SIGSTOP) to see a window mapped late.
  TEST_WM_PID=$wm_pid
  export TEST_WM_PID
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
# In the background (so that a signal to the script is handled at once, not once the command
# ends) and in a session and process group of its own (setsid does not fork here: a
# background job is no group leader). Standard input stays the script's (a background job's
# would be /dev/null).
exec 8<&0
env "$session" setsid "$@" <&8 8<&- 9>&- &
cmd=$!
wait "$cmd"
rc=$?
if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then
  echo "---- the X server's log" >&2
  cat "$tmp/xvfb.log" >&2
fi
exit "$rc"

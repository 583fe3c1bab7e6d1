#!/bin/sh
# xvfb_run.sh leaves nothing running, however its command ends: on its own, with a failure,
# when the script is told to stop (TERM, as timeout(1) or a cancelled CI job does), or when
# it and its descendants are killed outright (as ctest does at a timeout).
#
# The command plays a suite that starts what suites have been seen to leave behind: it asks
# the session bus for the accessibility bus (as the web engine does), starts a process
# outside its own tree (as a detached opener does), and one that ignores TERM. Everything
# xvfb_run.sh runs inherits a mark of this test in its environment; whatever still carries
# it a few seconds after the script has gone is a leftover.
# Exits 77 (skipped) where xvfb_run.sh skips.
set -u
here=$(cd "$(dirname "$0")" && pwd)
mark="TAMBLOR_LEFTOVERS_PROBE=$$.$(date +%s%N)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The marked processes, one "pid command" line each.
marked() {
  for f in $(grep -lsxzF "$mark" /proc/[0-9]*/environ); do
    pid=${f#/proc/}
    pid=${pid%/environ}
    echo "$pid $(tr '\0\n' '  ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-160)"
  done
}
# Whether the process runs (a zombie has ended: only its parent has not collected it yet).
running() {
  case $(ps -o stat= -p "$1") in
    '' | Z*) return 1 ;;
  esac
}
# The script and its descendants, deepest first.
tree() {
  for child in $(ps -o pid= --ppid "$1"); do tree "$child"; done
  echo "$1"
}

suite='
mode=$1 ready=$2
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1
(setsid sleep 600 </dev/null >/dev/null 2>&1 &)
sh -c "trap \"\" TERM; exec sleep 600" &
echo "$DISPLAY" >"$ready"
case $mode in
  ends) exit 0 ;;
  fails) exit 3 ;;
  *) exec sleep 600 ;;
esac
'

failures=0
for mode in ends fails term kill; do
  ready="$work/$mode.ready"
  env "$mark" "$here/xvfb_run.sh" sh -c "$suite" suite "$mode" "$ready" </dev/null &
  script=$!
  i=0
  while [ ! -s "$ready" ] && kill -0 "$script" 2>/dev/null && [ "$i" -lt 600 ]; do
    i=$((i + 1))
    sleep 0.05
  done
  if [ ! -s "$ready" ]; then
    wait "$script"
    rc=$?
    [ "$rc" -eq 77 ] && exit 77
    echo "$mode: the command did not start (xvfb_run.sh: $rc)"
    failures=$((failures + 1))
    continue
  fi
  case $mode in
    term) kill -TERM "$script" ;;
    kill)
      pids=$(tree "$script")
      kill -STOP $pids
      kill -KILL $pids
      ;;
  esac
  # The script ends at once: nothing it waits for is still to come.
  i=0
  while running "$script" && [ "$i" -lt 100 ]; do
    i=$((i + 1))
    sleep 0.05
  done
  if running "$script"; then
    echo "$mode: xvfb_run.sh still runs 5 s later"
    kill -KILL "$script"
    failures=$((failures + 1))
  fi
  wait "$script"
  rc=$?
  case $mode in
    ends) want=0 ;;
    fails) want=3 ;;
    term) want=143 ;;
    kill) want=137 ;;
  esac
  if [ "$rc" -ne "$want" ]; then
    echo "$mode: xvfb_run.sh ended with $rc, not $want"
    failures=$((failures + 1))
  fi
  # What a timeout left is ended by a watchdog, soon after: a few seconds' grace.
  i=0
  while [ -n "$(marked)" ] && [ "$i" -lt 100 ]; do
    i=$((i + 1))
    sleep 0.05
  done
  left=$(marked)
  if [ -n "$left" ]; then
    echo "$mode: left running on display $(cat "$ready"):"
    echo "$left"
    failures=$((failures + 1))
    for pid in $(echo "$left" | cut -d' ' -f1); do kill -KILL "$pid" 2>/dev/null; done
  fi
done
[ "$failures" -ne 0 ] && exit 1
echo "nothing left running"

#!/bin/sh
# Takes the screenshot of the first window a new user sees: a fresh home, the application on
# a private X server, the whole screen saved once its first page has had time to show.
# Usage: tests/gtk/screenshot.sh <build dir> <out.png> [seconds to wait, default 10]
set -eu
build=$(cd "$1" && pwd)
out=$2
wait=${3:-10}
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
case $out in /*) ;; *) out="$PWD/$out" ;; esac
HOME=$home XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
  "$here/xvfb_run.sh" sh -c '
    "$1/bin/tamblor" &
    app=$!
    sleep "$3"
    "$1/tests/gtk/gtk_screenshot" "$2"
    kill "$app"
    wait "$app" || true
  ' screenshot "$build" "$out" "$wait"
echo "saved $out"

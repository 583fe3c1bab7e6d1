#!/bin/sh
# Takes the screenshot of the first window a new user sees: a fresh home, the application on a
# private X server with a window manager and the test service in the remote service's place
# (screenshot.mjs), the whole screen saved once its first page shows its status.
# Usage: tests/gtk/screenshot.sh <build dir> <out.png>
set -eu
build=$(cd "$1" && pwd)
out=$2
here=$(cd "$(dirname "$0")" && pwd)
case $out in /*) ;; *) out="$PWD/$out" ;; esac
TAMBLOR_APP=$build/bin/tamblor ENGINE_SERVICE=$build/tests/engine/engine_service \
  ENGINE_DESKTOP_PEER=$build/tests/engine/engine_desktop_peer \
  "$here/xvfb_run.sh" node "$here/screenshot.mjs" "$build/tests/gtk/gtk_screenshot" "$out"
echo "saved $out"

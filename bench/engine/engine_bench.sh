#!/bin/sh
# Runs the engine benchmark (engine_bench.mjs) on a private X server and session bus, with the
# programs of a build folder (default build/default: `tamblor`, `engine_service`,
# `engine_desktop_peer`, `engine_bench_native`). Extra arguments go to taskset's CPU list:
#   bench/engine/engine_bench.sh [build folder] [cpu list]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/default}
cpus=${2:-}
export TAMBLOR_APP="$build/bin/tamblor"
export ENGINE_SERVICE="$build/tests/engine/engine_service"
export ENGINE_DESKTOP_PEER="$build/tests/engine/engine_desktop_peer"
export ENGINE_BENCH_NATIVE="$build/bench/engine/engine_bench_native"
cd "$root"
if [ -n "$cpus" ]; then
  exec taskset -c "$cpus" "$root/tests/gtk/xvfb_run.sh" node "$here/engine_bench.mjs"
fi
exec "$root/tests/gtk/xvfb_run.sh" node "$here/engine_bench.mjs"

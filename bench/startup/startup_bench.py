#!/usr/bin/env python3
"""Start-up time: `tamblor-headless` from launch to its `exit` line on an immediate exit
request, against a hello-world launched the same way. Not run by CI.

    python3 bench/startup/startup_bench.py [--runs N] [--build build/default] [--baseline OTHER]

Each launch gets `{"type":"exit"}` on standard input (closed after it), a fresh
configuration and cache folder and its own single-instance folder; the time runs until the
`exit` line has been read. Launches of the two programs alternate, so a busy machine slows
both alike. Prints the medians, the ratio and the budget (2 x hello-world + 20 ms).
`--baseline` names another `tamblor-headless` (an older build, say) launched in the same
rounds, for a before-and-after on the same load.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def launch(argv, env):
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    child.stdin.write(b'{"type":"exit"}\n')
    child.stdin.close()
    for line in child.stdout:
        if b'"type":"exit"' in line:
            elapsed = time.perf_counter() - start
            break
    else:
        raise SystemExit(f"{argv[0]} ended without an exit line")
    child.stdout.close()
    child.wait()
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "..", "build", "default"))
    parser.add_argument("--baseline", help="another tamblor-headless to time in the same rounds")
    args = parser.parse_args()
    headless = os.path.join(args.build, "bin", "tamblor-headless")
    hello = os.path.join(args.build, "bench", "startup", "startup_hello")
    for path in (headless, hello):
        if not os.access(path, os.X_OK):
            raise SystemExit(f"build first: {path} is missing")

    times = {"tamblor-headless": [], "hello-world": []}
    if args.baseline:
        times["baseline"] = []
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"))
        for i in range(args.runs + 2):
            def fresh(name):
                folder = os.path.join(home, f"{name}-{i}")
                os.mkdir(folder)
                return folder

            a = launch([headless, "--socket-dir", fresh("si")], env)
            b = launch([hello], env)
            c = launch([args.baseline, "--socket-dir", fresh("si-baseline")], env) if args.baseline else None
            if i >= 2:  # the first launches warm the page cache
                times["tamblor-headless"].append(a)
                times["hello-world"].append(b)
                if c is not None:
                    times["baseline"].append(c)

    med = {k: statistics.median(v) * 1000 for k, v in times.items()}
    for name, ms in med.items():
        print(f"{name:17} median {ms:7.2f} ms  (min {min(times[name]) * 1000:.2f}, max {max(times[name]) * 1000:.2f})")
    budget = 2 * med["hello-world"] + 20
    print(f"ratio            {med['tamblor-headless'] / med['hello-world']:.1f}x hello-world")
    print(f"budget           {budget:.2f} ms (2 x hello-world + 20 ms): "
          f"{'within' if med['tamblor-headless'] <= budget else 'OVER'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

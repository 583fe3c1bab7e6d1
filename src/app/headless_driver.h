// The headless driver: the application on the headless backend, driven by JSON lines on
// standard input, answering with JSON lines on standard output (docs/headless.md).
#pragma once

namespace app {

// Options: --socket-dir DIR (the single-instance socket's folder, default the user's own).
int run_headless_driver(int argc, char** argv);

}  // namespace app

// The engine test driver: the application on the GTK backend (real windows, WebKitGTK), driven
// by JSON lines on standard input and answering on standard output, with every page's
// diagnostics on standard error (docs/engine.md). Only `tamblor` under TAMBLOR_TEST_DRIVER runs it.
#pragma once

namespace app {

// The environment variable that turns the test setting on ("1").
inline constexpr const char* TEST_DRIVER_ENV = "TAMBLOR_TEST_DRIVER";

// main, once the GTK backend is available; returns the exit status.
int run_engine_driver();

}  // namespace app

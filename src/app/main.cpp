// The application: on the desktop's real windows (the GTK backend) when a display is there,
// else on the framework's headless backend, where it opens its windows in memory and runs
// until it is asked to exit. TAMBLOR_TEST_DRIVER=1 runs it under the engine test driver
// instead (docs/engine.md).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/engine_driver.h"
#include "core/app.h"
#include "framework/gtk/gtk.h"

int main() {
  const char* test = std::getenv(app::TEST_DRIVER_ENV);
  if (test && std::strcmp(test, "1") == 0) {
    if (auto st = fw::gtk::available(); !st) {
      std::fprintf(stderr, "tamblor: the test driver needs the GTK backend: %s\n", st.error().c_str());
      return core::STARTUP_FAILURE;
    }
    const int code = app::run_engine_driver();
    std::fflush(stdout);
    std::fflush(stderr);
    // The input reader may still be blocked on standard input: end here without waiting.
    _exit(code);
  }
  if (auto st = fw::gtk::available(); st)
    core::run(fw::gtk::builder);
  else
    std::fprintf(stderr, "tamblor: running headless, without windows on screen: %s\n", st.error().c_str());
  core::run();
}

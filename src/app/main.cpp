// The application: on the desktop's real windows (the GTK backend) when a display is there,
// else on the framework's headless backend, where it opens its windows in memory and runs
// until it is asked to exit.
#include <cstdio>

#include "core/app.h"
#include "framework/gtk/gtk.h"

int main() {
  if (auto st = fw::gtk::available(); st)
    core::run(fw::gtk::builder);
  else
    std::fprintf(stderr, "tamblor: running headless, without windows on screen: %s\n", st.error().c_str());
  core::run();
}

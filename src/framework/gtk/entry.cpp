#include <cstdio>
#include <cstdlib>

#include "framework/gtk/gtk.h"
#include "framework/gtk/internal.h"

namespace fw::gtk {

base::Status available() {
  static const base::Status once = []() -> base::Status {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return base::err(std::string("no X11 display (DISPLAY is not set)"));
    // Windows are placed at screen positions and shortcuts grab keys: X11 does both (also
    // through XWayland), a Wayland connection neither.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr))
      return base::err("the X11 display \"" + std::string(display) + "\" cannot be opened");
    return {};
  }();
  return once;
}

AppBuilder builder() {
  if (auto st = available(); !st) {
    std::fprintf(stderr, "the GTK backend was asked for without a display: %s\n", st.error().c_str());
    std::abort();
  }
  return AppBuilder(std::make_unique<Backend>());
}

}  // namespace fw::gtk

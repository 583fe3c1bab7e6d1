// Built instead of the GTK backend when GTK 3 or WebKitGTK was not found.
#include <cstdio>
#include <cstdlib>

#include "framework/gtk/gtk.h"

namespace fw::gtk {

base::Status available() { return base::err(std::string("this build carries no GTK backend")); }

AppBuilder builder() {
  std::fprintf(stderr, "this build carries no GTK backend\n");
  std::abort();
}

}  // namespace fw::gtk

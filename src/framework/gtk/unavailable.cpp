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

#include "framework/gtk/testing.h"

namespace fw::gtk::testing {

bool enable(const App&, Hooks) { return false; }
void evaluate(const App&, std::string_view, const std::string&, std::function<void(bool, std::string)> done) {
  done(false, "this build carries no GTK backend");
}
std::optional<NativeState> native_state(const App&, std::string_view) { return std::nullopt; }

}  // namespace fw::gtk::testing

// Bindings of the command registry, one per CASE: 0 matches its row, every other one must not
// compile (see CMakeLists.txt for the message each must stop with).
#include <cstdint>
#include <functional>
#include <string>

#include "commands/registry.h"

namespace {

using commands::Subsystem;

[[maybe_unused]] void bind(commands::Registry& registry) {
  auto shell = registry.owner<Subsystem::shell>();
#if CASE == 0
  // The row: app, window, `visible` bool.
  shell.bind<"desktop_set_tray_visible">([](fw::App&, const fw::Window&, bool) { return base::Status{}; });
  // The same row answered later, through a completion as the last parameter.
  shell.bind<"desktop_set_tray_visible">(
      [](fw::App&, const fw::Window&, bool, std::function<void(base::Status)> done) { done({}); });
#elif CASE == 1
  // A u64 where the row says bool.
  shell.bind<"desktop_set_tray_visible">([](fw::App&, const fw::Window&, std::uint64_t) { return base::Status{}; });
#elif CASE == 2
  // A misspelt name.
  shell.bind<"desktop_set_tray_visibel">([](fw::App&, const fw::Window&, bool) { return base::Status{}; });
#elif CASE == 3
  // The window left out.
  shell.bind<"desktop_set_tray_visible">([](fw::App&, bool) { return base::Status{}; });
#elif CASE == 4
  // A command of the bridge, bound by the shell.
  shell.bind<"desktop_http_cancel">(
      [](fw::App&, const fw::Window&, const std::string&, std::uint64_t) { return base::Status{}; });
#elif CASE == 5
  // An answer that is not one of the three forms.
  shell.bind<"desktop_set_tray_visible">([](fw::App&, const fw::Window&, bool) { return 1; });
#elif CASE == 6
  // Nothing answered now, and no completion to answer later.
  shell.bind<"desktop_set_tray_visible">([](fw::App&, const fw::Window&, bool) {});
#endif
}

}  // namespace

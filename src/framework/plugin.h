// The base of a plug-in. Plug-ins are set up in the order they were added, while the
// application is built; every hook below runs on the main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace fw {

class App;
class Window;
class WindowEvent;
struct Invoke;

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The name in "plugin:<name>|<command>".
  virtual std::string name() const = 0;
  // During build. An error fails the build.
  virtual base::Status setup(App&) { return {}; }
  // A page command "plugin:<name>|<cmd>" that the plug-in gate allowed. Returns false when
  // the plug-in has no such command (the call then fails as not found).
  virtual bool invoke(App&, std::string_view /*cmd*/, Invoke&) { return false; }
  // Scripts this plug-in adds to the top-level page of every web view.
  virtual std::vector<std::string> init_scripts() const { return {}; }
  virtual void on_window_created(App&, Window&) {}
  virtual void on_window_event(App&, Window&, const WindowEvent&) {}
  // After the event loop ended, before the application is torn down.
  virtual void on_exit(App&) {}
};

}  // namespace fw

// Only the framework includes this header: the interface each backend fills. Product code
// never sees it; it asks the framework (App, Window, Webview) instead.
//
// The framework keeps the truth about windows (visibility, focus, geometry, URL); a backend
// carries each change out natively and reports what the platform changed on its own through
// the framework's delivery functions (page messages, page loads, navigation, window events).
// Of the page bridge a backend carries only two things: the page's messages to the native
// side (`page_post_function`) and scripts run in the page (`NativeWindow::eval`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/cookies.h"
#include "framework/event_loop.h"
#include "framework/plugins.h"
#include "framework/window.h"

namespace fw {

namespace headless {
class Control;
}
namespace detail {
struct AppCore;
}

// One window with its web view. Called on the main thread.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual void set_visible(bool) {}
  virtual void focus() {}
  virtual void set_minimized(bool) {}
  virtual void set_maximized(bool) {}
  virtual void set_fullscreen(bool) {}
  virtual void set_decorations(bool) {}
  virtual void set_title(const std::string&) {}
  virtual void set_geometry(const Rect&) {}
  virtual void destroy() {}
  virtual void navigate(const std::string&) {}
  // Runs `script` in the top-level page now, in order with earlier scripts. The bridge's
  // messages to the page (answers, events, channel messages) come this way too.
  virtual void eval(const std::string& script) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string_view name() const = 0;
  // Called once when the application is built.
  virtual void attach(const std::shared_ptr<detail::AppCore>&) {}
  virtual void detach() {}

  virtual EventLoop& loop() = 0;
  // main: runs until loop().quit().
  virtual void run_loop() = 0;

  // main. `geometry` is the outer rectangle the framework chose; `init_scripts` go into the
  // top-level page before its own scripts.
  virtual base::Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config, const Rect& geometry,
                                                                    const std::vector<std::string>& init_scripts) = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::shared_ptr<CookieStore> make_cookie_store(bool incognito) = 0;

  virtual base::Status open_url(const std::string& url, const std::optional<std::string>& with) = 0;
  virtual base::Status reveal(const std::filesystem::path& path) = 0;

  virtual base::Result<std::string> clipboard_read_text() = 0;
  virtual base::Status clipboard_write_text(std::string text) = 0;
  virtual base::Result<ClipboardImage> clipboard_read_image() = 0;
  virtual base::Status clipboard_write_image(ClipboardImage image) = 0;
  virtual base::Status clipboard_clear() = 0;

  virtual base::Status register_shortcut(const Shortcut& shortcut) = 0;
  virtual void unregister_shortcut(const Shortcut& shortcut) = 0;

  // The page script's way to the native side: a JavaScript function expression taking one
  // string. The backend hands each string to `detail::AppCore::page_message` on the main
  // thread, with the record of the web view it came from. The page script keeps the function
  // it was given, so later page code cannot swap it.
  virtual std::string page_post_function() const = 0;
  // main: an event went out to pages (`to`: their labels; `target` none: every page). For a
  // backend that keeps a record of what pages were sent; the others leave it.
  virtual void event_sent(const std::optional<std::string>& /*target*/, const std::string& /*event*/,
                          const nlohmann::ordered_json& /*payload*/, const std::vector<std::string>& /*to*/) {}

  virtual headless::Control* control() { return nullptr; }
};

}  // namespace fw

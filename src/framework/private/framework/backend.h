// Only the framework includes this header: the one interface each backend fills. Product code
// never sees it; it asks the framework (App, Window, Webview, fw::desktop) instead, and asks
// App::supports where a backend may lack a facility.
//
// Window setters are requests. A backend carries each one out natively and reports what the
// platform did (now, later or never: a window manager may apply a size late or refuse it)
// through the one entry AppCore::window_report; the framework's records of each window and
// the window events (Moved, Resized, Focused) come only from those reports. Everything else
// the platform does on its own (page calls, page loads, navigation, close requests) goes to
// the framework's other delivery functions.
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
#include "framework/app.h"
#include "framework/cookies.h"
#include "framework/desktop_platform.h"
#include "framework/event_loop.h"
#include "framework/plugins.h"
#include "framework/scheme.h"
#include "framework/window.h"

namespace fw {

namespace headless {
class Control;
}
namespace detail {
struct AppCore;
}

// What the platform did to one window: each member that is set is the window's new state.
// A report may carry several changes (a minimised window also loses the focus).
struct WindowReport {
  std::optional<bool> visible;
  std::optional<bool> focused;
  std::optional<bool> minimized;
  std::optional<bool> maximized;
  std::optional<bool> fullscreen;
  std::optional<Rect> geometry;  // the outer rectangle, logical points
};

// A custom scheme as a backend registers it on a profile. Its requests go to
// AppCore::scheme_request from the main thread; the answer's `deliver` runs on the main thread
// exactly once, however late and from whichever thread the handler answers (a handler that
// drops its responder answers 500), so the backend can finish the engine's request there.
struct SchemeRegistration {
  std::string scheme;
  SchemeOptions options;
};

// The web profile of a web view: its cookie store and whether anything of it is kept.
struct Profile {
  std::string id;                        // unique in the application: "default", "incognito-1", ...
  bool ephemeral = false;                // incognito: nothing of it is kept, and it goes with its window
  std::shared_ptr<CookieStore> cookies;  // filled in by the backend's open_profile
};

// A message for a page (its JSON and the byte arrays beside it) in a backend's own form, made
// on any thread, so that the main thread only hands it over.
struct PreparedMessage {
  virtual ~PreparedMessage() = default;
};

// One window with its web view. Called on the main thread. The requests below report their
// outcome through AppCore::window_report, possibly before they return; decorations and the
// title are the framework's to record (no platform changes them on its own).
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual void set_visible(bool) {}
  // Gives the window the keyboard focus (the platform takes it from the others).
  virtual void focus() {}
  virtual void set_minimized(bool) {}
  virtual void set_maximized(bool) {}
  virtual void set_fullscreen(bool) {}
  // Size and position are separate requests, so a late answer to one never undoes the other.
  virtual void set_size(double /*width*/, double /*height*/) {}
  virtual void set_position(double /*x*/, double /*y*/) {}
  virtual void set_decorations(bool) {}
  virtual void set_title(const std::string&) {}
  virtual void destroy() {}
  // Asked before a destroy requested through Window::destroy: the platform's refusal leaves
  // the window as it was and is the caller's error. The application's own teardown does not ask.
  virtual base::Status destroy_refused() { return {}; }
  virtual void navigate(const std::string&) {}
  // Loads the page at its present address again (in a new web process when its own ended).
  virtual void reload() {}
  // Covers the page with the window's notice (AppCore::notice_chosen when its button is
  // chosen), or shows the page again.
  virtual void show_notice(const std::string& /*heading*/, const std::string& /*text*/, const std::string& /*action*/) {
  }
  virtual void hide_notice() {}
  // Runs `script` in the top-level page now, in order with earlier scripts. The bridge's
  // messages to the page (answers, events, channel messages) come this way too.
  virtual void eval(const std::string& script) = 0;
  // The same for a script its caller is done with: a backend may keep the text rather than
  // copy it (a large answer is nearly all of its script).
  virtual void eval_owned(std::string script) { eval(script); }
  // Hands the page script a message that Backend::prepare_message made (an answer whose byte
  // arrays go beside it as bytes, for a call that came over the same way: see
  // `AppCore::page_message`'s `binary`). False when the page has no such way now.
  virtual bool post_prepared(const PreparedMessage& /*message*/) { return false; }
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string_view name() const = 0;
  // Called once when the application is built.
  virtual void attach(const std::shared_ptr<detail::AppCore>&) {}
  virtual void detach() {}

  // any: whether this backend has the facility `c` now.
  virtual bool supports(Capability c) const = 0;

  virtual EventLoop& loop() = 0;
  // The calling thread becomes the main thread (App::run calls it first).
  virtual void bind_main_thread() {}
  // main: runs until loop().quit().
  virtual void run_loop() = 0;
  // main, at teardown: from now on posts are dropped, queued jobs are destroyed unrun and
  // post_and_wait returns false.
  virtual void close_loop() = 0;

  // main: sets up `profile` (its cookie store goes into profile.cookies) and registers every
  // one of `schemes` on it. The framework opens the default profile when the application is
  // built and each incognito window's own profile before that window, so no page of a
  // profile loads before its schemes are there.
  virtual base::Status open_profile(Profile& profile, const std::vector<SchemeRegistration>& schemes) = 0;
  // main: the last window of an ephemeral profile is gone.
  virtual void close_profile(const Profile&) {}
  // main. `geometry` is the outer rectangle the framework chose; `init_scripts` go into the
  // top-level page before its own scripts; `profile` was opened before.
  virtual base::Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config, const Rect& geometry,
                                                                    const std::vector<std::string>& init_scripts,
                                                                    const Profile& profile) = 0;
  virtual std::vector<Monitor> monitors() = 0;

  virtual base::Status open_url(const std::string& url, const std::optional<std::string>& with) = 0;
  virtual base::Status reveal(const std::filesystem::path& path) = 0;

  virtual base::Result<std::string> clipboard_read_text() = 0;
  virtual base::Status clipboard_write_text(std::string text) = 0;
  virtual base::Result<ClipboardImage> clipboard_read_image() = 0;
  virtual base::Status clipboard_write_image(ClipboardImage image) = 0;
  virtual base::Status clipboard_clear() = 0;

  virtual base::Status register_shortcut(const Shortcut& shortcut) = 0;
  virtual void unregister_shortcut(const Shortcut& shortcut) = 0;

  // The desktop facilities around the windows (fw::desktop(app)); owned by the backend.
  virtual DesktopPlatform& desktop() = 0;

  // The page script's way to the native side: a JavaScript function expression taking one
  // string and, for a call with byte views, an array of their base64 strings beside it. The backend
  // hands each string and its views to `detail::AppCore::page_message` on the main thread,
  // with the record of the web view it came from. The page script keeps the function
  // it was given, so later page code cannot swap it.
  virtual std::string page_post_function() const = 0;
  // main: an event went out to pages (`to`: their labels; `target` none: every page). For a
  // backend that keeps a record of what pages were sent; the others leave it.
  virtual void event_sent(const std::optional<std::string>& /*target*/, const std::string& /*event*/,
                          const nlohmann::ordered_json& /*payload*/, const std::vector<std::string>& /*to*/) {}

  // any thread: `message` and `parts` in the form NativeWindow::post_prepared hands to a page
  // (the parts are taken); null when this backend has no such form, or could not make it
  // (the parts are then left as they were).
  virtual std::unique_ptr<PreparedMessage> prepare_message(const std::string& /*message*/,
                                                           std::vector<std::string>& /*parts*/) {
    return nullptr;
  }

  virtual headless::Control* control() { return nullptr; }
};

namespace headless {
// The headless backend (an application built without a backend runs on it).
std::unique_ptr<fw::Backend> make_backend();
}  // namespace headless

}  // namespace fw

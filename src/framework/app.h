// The application: builder, handle, run events, per-user folders.
//
// `App` is a cheap copyable handle usable on any thread; methods that touch windows are
// main-thread only (marked "main"). Several applications may live in one process (tests).
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/bridge.h"
#include "framework/event_loop.h"
#include "framework/plugin.h"
#include "framework/scheme.h"
#include "framework/state.h"
#include "framework/window.h"

namespace fw {

class Backend;
class DesktopPlatform;
class GlobalShortcuts;
class Opener;
class Clipboard;
namespace headless {
class Control;
}
class App;
namespace detail {
struct AppCore;
class WorkerHold;
AppCore& core_of(const App& app);  // framework-internal
}  // namespace detail

// Desktop facilities a backend may lack; ask App::supports before relying on one. The headless
// backend has every one unless a test takes it away.
enum class Capability {
  // The tray icon reports left clicks (press and release, with the pointer). Without it a
  // left click on the icon may open the tray menu instead, or do nothing.
  TrayLeftClick,
  // Mouse-downs addressed to other applications can be watched (add_global_mouse_monitor).
  GlobalMouseMonitor,
  // The notification centre keeps a permission that the user grants or denies. Without it
  // every notification may be shown; its authorization answers mean nothing.
  NotificationPermission,
  // An application menu bar (set_app_menu) with its accelerators.
  AppMenu,
  // The pointer's position on the screen can be read (cursor_position).
  CursorPosition,
  // A click on the tray icon happens where the pointer is, so the pointer's position places
  // what opens from the icon. Without it the click event's own position does: a StatusNotifier
  // host passes the place of the activation, which the pointer need not show.
  TrayClickAtPointer,
};

// The version of this framework's page interface, answered to pages by
// "plugin:app|framework_version".
inline constexpr std::string_view FRAMEWORK_VERSION = "1.0.0";

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;  // names the per-user folders and the single-instance socket
};

// What a plug-in command call is judged on.
struct PluginCall {
  std::string command;  // "plugin:<name>|<cmd>"
  std::string window_label;
  std::string webview_label;
  std::string page_url;
  bool via_local_route = false;  // the page is served by the application's bundle scheme
};

// Judges every "plugin:" call before any plug-in sees it. Called on the main thread.
class PluginGate {
 public:
  virtual ~PluginGate() = default;
  // An error refuses the call; its text goes to the page.
  virtual base::Status allow(const PluginCall& call) = 0;
};
// The default gate: refuses every plug-in command.
std::shared_ptr<PluginGate> refuse_all_plugins();

// RGBA pixels, rows from the top; referenced, not copied.
struct WindowIcon {
  const uint8_t* rgba = nullptr;
  int width = 0;
  int height = 0;
};

struct Context {
  AppInfo info;
  std::vector<WindowConfig> window_templates;  // those with create == true are built at start
  WindowIcon default_icon;
  std::string bundle_scheme;  // e.g. "tamblor": application-relative window URLs resolve to <scheme>://localhost/
  SchemeHandler bundle_handler;
  SchemeOptions bundle_scheme_options;
  std::shared_ptr<PluginGate> plugin_gate;  // null: refuse every plug-in command
  std::any product;                         // the product's own record, see App::product_context
  // The commands whose JSON arguments the invoke handler reads from their text (an ArgsText
  // body) instead of as a tree, so that a large byte array in them never becomes a tree of
  // numbers. Unset: every call's arguments come as a tree. Called on any thread.
  std::function<bool(std::string_view cmd)> args_as_text;
  // Of those, the commands that take bytes: only their calls may carry byte views (a view
  // sent with any other call is refused before it is read). Unset: none. Any thread.
  std::function<bool(std::string_view cmd)> takes_byte_views;
};

enum class RunEventKind {
  Ready,
  ExitRequested,
  Reopen,
  Exit,
  WindowEvent,
  WebviewEvent,
  MenuEvent,
  TrayEvent,
  Opened,
  Resumed,
  MainEventsCleared,
};

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  int exit_code = 0;                 // ExitRequested, Exit
  bool restart = false;              // ExitRequested, Exit: the exit was asked for as a restart
  bool has_visible_windows = false;  // Reopen
  std::string label;                 // WindowEvent, WebviewEvent, MenuEvent, TrayEvent
  std::vector<std::string> urls;     // Opened

  // ExitRequested only: keep running.
  void prevent_exit() const { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  mutable bool prevented_ = false;
};

using PageLoadHook = std::function<void(Webview, const std::string& url, PageLoadStage stage)>;
using SetupHook = std::function<base::Status(App&)>;
using RunHandler = std::function<void(App&, const RunEvent&)>;

struct BuildOptions {
  // Ends the process (a plug-in that hands over to a running instance uses it). Default: std::exit.
  std::function<void(int)> exit_process;
  // Replaces the re-exec of a restart (tests). Default: execv of /proc/self/exe with the same argv.
  std::function<void(const std::vector<std::string>& argv)> restart_exec;
  // Command line handed to a restart; default: read from /proc/self/cmdline.
  std::optional<std::vector<std::string>> argv;
};

class App {
 public:
  App() = default;
  App(const App&) = default;
  App(App&&) noexcept = default;
  App& operator=(App other) noexcept {
    core_.swap(other.core_);
    return *this;
  }
  // The application goes when its last handle does. A handle that goes on the main thread
  // while only the framework's own hand-over workers still hold the application tears it
  // down there, waiting for them, so its teardown is never left to one of them.
  ~App();

  // any: managed states.
  template <class T>
  T& state() const {
    return states().get<T>();
  }
  template <class T>
  T* try_state() const {
    return states().try_get<T>();
  }
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    states().manage<T>(std::move(value));
  }
  StateRegistry& states() const;

  // any
  EventLoop& loop() const;
  TaskPool& tasks() const;
  BlockingPool& blocking() const;

  // main
  std::optional<Window> get_window(std::string_view label) const;
  std::optional<Webview> get_webview(std::string_view label) const;
  std::vector<Window> windows() const;
  base::Result<Window> build_window(WindowConfig config) const;

  // any: deliver {event, payload} to every page / to the pages of one label.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  void emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) const;

  // any
  const AppInfo& info() const;
  const std::vector<WindowConfig>& window_templates() const;
  const WindowIcon& default_window_icon() const;
  const std::string& invoke_key() const;
  template <class T>
  const T& product_context() const {
    return std::any_cast<const T&>(product_any());
  }
  const std::any& product_any() const;

  // any: per-user folders ($XDG_CONFIG_HOME or ~/.config, $XDG_CACHE_HOME or ~/.cache, + identifier).
  // The data folder is the configuration folder. An error when no home folder can be found.
  base::Result<std::filesystem::path> config_dir() const;
  base::Result<std::filesystem::path> data_dir() const;
  base::Result<std::filesystem::path> cache_dir() const;

  // main
  std::vector<Monitor> monitors() const;
  std::optional<Monitor> primary_monitor() const;

  // main: runs the event loop. Builds the start windows, runs the setup hook once, passes
  // Ready, then every event, until the application exits; returns the exit code. A failed
  // setup hook reports "Failed to setup app: error encountered during setup hook: <error>"
  // on stderr and returns 101. After an exit asked for as a restart, re-executes the program.
  int run(RunHandler handler = {}) const;
  // any: raises ExitRequested (preventable), then Exit.
  void request_exit(int code = 0) const;
  // any: like request_exit(0), then a re-exec of the same program with the same arguments.
  void request_restart() const;
  // any: ends the process now (BuildOptions::exit_process).
  void exit_process(int code) const;

  // main: the native sides of the plug-ins.
  GlobalShortcuts& global_shortcuts() const;
  Opener& opener() const;
  Clipboard& clipboard() const;

  // The backend's name ("headless", "gtk") and, on the headless backend, its control.
  std::string_view backend_name() const;
  // any: whether the backend has the facility `c` now.
  bool supports(Capability c) const;
  headless::Control* headless() const;

  bool operator==(const App& o) const { return core_ == o.core_; }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend struct detail::AppCore;
  friend detail::AppCore& detail::core_of(const App& app);
  friend class AppBuilder;
  friend class Window;
  friend class Webview;
  friend class detail::WorkerHold;
  explicit App(std::shared_ptr<detail::AppCore> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::AppCore> core_;
};

class AppBuilder {
 public:
  // main. On the headless backend.
  AppBuilder();
  // main. On `backend` (framework/backend.h); null: headless.
  explicit AppBuilder(std::unique_ptr<Backend> backend);
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  AppBuilder& on_page_load(PageLoadHook hook);
  // Set up in the order added, during build.
  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  // Registered on every profile before its first page loads; fatal on a second registration.
  AppBuilder& register_uri_scheme(std::string scheme, SchemeHandler handler);
  AppBuilder& register_uri_scheme(std::string scheme, SchemeOptions options, SchemeHandler handler);
  // Fatal on a second registration of T.
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    states().manage<T>(std::move(value));
    return *this;
  }
  // Replaces the default handler, which answers every command as not found.
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& options(BuildOptions options);

  // main: creates the core facilities and sets up the plug-ins in order. A plug-in may end
  // the process here (BuildOptions::exit_process).
  base::Result<App> build(Context context);

 private:
  StateRegistry& states();
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace fw

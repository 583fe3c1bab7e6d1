// Internal to the framework: the shared state behind App, Window, Webview and the bridge.
// Only framework sources include this header.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/backend.h"
#include "framework/bridge.h"
#include "framework/cookies.h"
#include "framework/plugins.h"
#include "framework/pools.h"
#include "framework/scheme.h"
#include "framework/window.h"

namespace fw::detail {

// The bridge side of one page load of one web view. Replies and channels hold it weakly; a
// new page load or the window's destruction replaces it, so late answers go nowhere.
struct BridgeState {
  std::string label;
  std::weak_ptr<AppCore> app;
  NativeWindow* native = nullptr;  // valid while the owning WindowRec holds this state (main)
  std::mutex mu;                   // guards channels
  std::set<uint32_t> channels;
};

struct WindowRec {
  std::string label;
  WindowConfig config;
  std::unique_ptr<NativeWindow> native;
  std::atomic<bool> alive{true};
  bool destroying = false;
  // main only below; the window states are what the backend last reported
  std::string url;
  std::string title;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool decorations = true;
  Rect geometry;
  std::vector<std::string> init_scripts;
  std::shared_ptr<BridgeState> page;
  std::shared_ptr<Profile> profile;
};

struct ReplyCore {
  std::weak_ptr<AppCore> app;
  std::weak_ptr<BridgeState> page;
  uint64_t call_id = 0;
  std::atomic<bool> answered{false};
};

struct ResponderCore {
  std::weak_ptr<AppCore> app;
  std::function<void(SchemeResponse)> deliver;  // main
  std::atomic<bool> answered{false};
  ~ResponderCore();
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  explicit AppCore(std::unique_ptr<Backend> b);
  ~AppCore();

  std::unique_ptr<Backend> backend;
  StateRegistry states;
  ThreadPool tasks{4};
  StopPool blocking;
  BuildOptions options;
  Context context;
  bool built = false;
  bool torn_down = false;
  std::string invoke_key;
  std::vector<std::string> argv;

  std::vector<std::unique_ptr<Plugin>> plugins;
  std::map<std::string, SchemeHandler, std::less<>> schemes;
  std::map<std::string, SchemeOptions, std::less<>> scheme_options;
  PageLoadHook page_load_hook;
  InvokeHandler invoke_handler;
  SetupHook setup_hook;
  RunHandler run_handler;

  std::unique_ptr<GlobalShortcuts> shortcuts;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<Clipboard> clipboard;
  ShortcutHandler shortcut_handler;                                    // set by the shortcut plug-in
  std::function<void(std::vector<std::string>, std::string)> later_launch;  // set by single-instance

  std::vector<std::shared_ptr<WindowRec>> windows;  // main
  std::shared_ptr<Profile> default_profile;
  uint64_t next_profile = 1;  // main
  std::atomic<uint64_t> next_call_id{1};
  std::atomic<bool> restart{false};
  int exit_code = 0;
  bool exiting = false;

  App app() { return App(shared_from_this()); }
  EventLoop& loop() { return backend->loop(); }
  void on_main(std::function<void()> job);  // now when on main, else posted

  // Windows (main).
  base::Result<Window> build_window(WindowConfig config);
  std::shared_ptr<WindowRec> find(std::string_view label) const;
  Window handle(const std::shared_ptr<WindowRec>& rec) { return Window(weak_from_this(), rec); }
  void window_event(const std::shared_ptr<WindowRec>& rec, WindowEvent& ev);
  bool close_window(const std::shared_ptr<WindowRec>& rec);  // true when it closed
  void destroy_window(const std::shared_ptr<WindowRec>& rec);
  // The one entry of the backends' window reports: records what the platform did to the
  // window of `native` and raises the window events that follow from it. Reports of a window
  // that is gone are dropped.
  void window_report(const NativeWindow& native, const WindowReport& report);
  // Records the focus of `rec` (one window of the application holds it at a time).
  void record_focus(const std::shared_ptr<WindowRec>& rec, bool focused);
  void new_page(WindowRec& rec);
  std::string resolve_url(const std::string& url) const;
  // Profiles (main): a new one with every scheme registered on it.
  base::Result<std::shared_ptr<Profile>> open_profile(bool ephemeral);
  std::vector<SchemeRegistration> scheme_registrations() const;

  // The bridge (main).
  void page_call(const std::shared_ptr<WindowRec>& rec, const std::optional<std::string>& key, std::string cmd, InvokeBody body,
                 uint64_t call_id);
  void plugin_call(Invoke& inv, const std::shared_ptr<WindowRec>& rec);
  bool builtin_call(std::string_view module, std::string_view cmd, Invoke& inv, const std::shared_ptr<WindowRec>& rec);
  Reply make_reply(const std::shared_ptr<WindowRec>& rec, uint64_t call_id);
  void emit(std::optional<std::string> label, std::string event, nlohmann::ordered_json payload);  // any
  void scheme_request(const std::string& label, SchemeRequest request, std::function<void(SchemeResponse)> deliver);

  // Page loads and navigation (main).
  bool navigate(const std::shared_ptr<WindowRec>& rec, const std::string& url);
  void page_load(const std::shared_ptr<WindowRec>& rec, const std::string& url, PageLoadStage stage);

  // The application.
  void request_exit(int code, bool restart);  // any
  void run_event(const RunEvent& ev);         // main
  void teardown();                            // main, once
  [[noreturn]] void fatal(const std::string& message);
  // Ends the process with a message when `what` (a main-thread-only method) runs elsewhere;
  // in every build, not only where assertions are on.
  void require_main(const char* what) const;
};

std::string random_hex(std::size_t bytes);

}  // namespace fw::detail

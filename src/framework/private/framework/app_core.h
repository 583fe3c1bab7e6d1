// Internal to the framework: the shared state behind App, Window, Webview and the bridge.
// Only framework sources include this header.
#pragma once

#include <atomic>
#include <deque>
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
#include "framework/page_message.h"
#include "framework/plugins.h"
#include "framework/pools.h"
#include "framework/scheme.h"
#include "framework/window.h"

namespace fw::detail {

// ---- the page wire (docs/internals/page-bridge.md)
// The native side speaks to the page by evaluating PAGE_RECEIVE_PREFIX + <message JSON> +
// PAGE_RECEIVE_SUFFIX; the page speaks through the backend's post function.
inline constexpr std::string_view PAGE_RECEIVE_PREFIX = "window.__TAMBLOR_INTERNALS__.__receive(";
inline constexpr std::string_view PAGE_RECEIVE_SUFFIX = ");";
inline constexpr std::string_view CHANNEL_REF_PREFIX = "__CHANNEL__:";
// The limits of a page message and of its channels are in page_message.h. Listeners one page
// may hold:
inline constexpr std::size_t MAX_PAGE_LISTENERS = 4096;

// The script that hands `message_json` (one wire message) to the page.
std::string page_script(std::string_view message_json);
// The init script that installs the page half of the bridge with this launch's key.
std::string bridge_init_script(const std::string& invoke_key, const std::string& post_function);

struct ChannelLease;

// A page message on its way: read on the task pool when it is large. `ready` is set (release)
// after `message` is written, and the main thread reads the message only once it sees it.
struct InboxMessage {
  std::atomic<bool> ready{false};
  PageMessage message;
};

// A channel the page holds: the messages sent so far and the native handle, if one was made.
struct ChannelSlot {
  uint64_t sent = 0;
  bool leased = false;  // a handle was made at some point
  std::weak_ptr<ChannelLease> lease;
};

// A listener a page registered through "plugin:event|listen".
struct PageListener {
  uint64_t id = 0;
  std::string event;
  std::optional<std::string> target;  // none: events for every page and for this page
  uint32_t handler = 0;               // the page's own number for its handler
};

// The bridge side of one page load of one web view. Replies and channels hold it weakly; a
// new page load or the window's destruction replaces it, so late answers go nowhere.
struct BridgeState {
  std::string label;
  std::weak_ptr<AppCore> app;
  NativeWindow* native = nullptr;  // valid while the owning WindowRec holds this state (main)
  std::mutex mu;                   // guards channels
  std::map<uint32_t, ChannelSlot> channels;
  std::vector<PageListener> listeners;  // main
  // The page's messages not yet handled, in the order they came (main).
  std::deque<std::shared_ptr<InboxMessage>> inbox;
};

// The native handle of one page channel, shared by every PageChannel made from it. When the
// last one goes the channel closes: the page hears it after the messages sent before.
struct ChannelLease {
  std::weak_ptr<BridgeState> page;
  uint32_t id = 0;
  ~ChannelLease();
};

// An event on its way to the pages: its script for each page that hears it, made on the task
// pool when the payload is large. The outbox hands events over in the order they were sent.
struct OutgoingEvent {
  struct Target {
    std::weak_ptr<WindowRec> rec;
    std::weak_ptr<BridgeState> page;
    std::string handlers;  // the JSON list of the page's handlers that hear it
    std::string script;
    // A large one: its message in the backend's own form (NativeWindow::post_prepared), and
    // the message itself for a page that cannot take that form.
    std::shared_ptr<const PreparedMessage> prepared;
    std::string message;
  };
  std::optional<std::string> label;
  std::string event;
  nlohmann::ordered_json payload;
  std::vector<Target> targets;
  bool large = false;
  std::atomic<bool> ready{false};
};

struct WindowRec {
  std::string label;
  WindowConfig config;
  std::unique_ptr<NativeWindow> native;
  std::atomic<bool> alive{true};
  bool destroying = false;
  // main: sets the page URL; Webview::current_url reads it from any thread, so that work
  // off the main thread can check its caller's page without a round trip to the loop.
  void set_url(std::string u) {
    std::lock_guard lock(url_mu);
    url_any = u;
    url = std::move(u);
  }
  std::string url_from_any_thread() const {
    std::lock_guard lock(url_mu);
    return url_any;
  }
  mutable std::mutex url_mu;
  std::string url_any;  // under url_mu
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
  std::optional<WindowNotice> notice;  // shown in place of the page
};

struct ReplyCore {
  std::weak_ptr<AppCore> app;
  std::weak_ptr<BridgeState> page;
  nlohmann::ordered_json call_id;  // the page's id of the call, echoed in the answer
  std::string cmd;
  std::vector<uint32_t> channels;  // the channels the call's arguments named
  bool binary = false;             // the call came with its bytes as bytes; byte answers go back so
  std::atomic<bool> answered{false};
  // A reply dropped unanswered answers the page with an error, so its promise settles.
  ~ReplyCore();
};

struct ResponderCore {
  std::weak_ptr<AppCore> app;
  std::function<void(SchemeResponse)> deliver;  // main
  std::atomic<bool> answered{false};
  ~ResponderCore();
};

// The uses of the application by its own workers that must never be the last to hold it
// (the single-instance hand-over's listener and task). A use is counted before it takes its
// handle and after it dropped it, and the main thread reads the count with the handles
// under the same lock, so it never sees more handles of such uses than it counts.
struct WorkerHolds {
  std::mutex mu;
  std::size_t count = 0;  // under mu
};

// One such use: holds the application, if it is still there, for the life of the object.
class WorkerHold {
 public:
  WorkerHold(std::shared_ptr<WorkerHolds> holds, const std::weak_ptr<AppCore>& core);
  ~WorkerHold();
  WorkerHold(const WorkerHold&) = delete;
  WorkerHold& operator=(const WorkerHold&) = delete;
  explicit operator bool() const { return bool(app_); }
  App& app() { return app_; }

 private:
  std::shared_ptr<WorkerHolds> holds_;
  App app_;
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
  ShortcutHandler shortcut_handler;                                         // set by the shortcut plug-in
  std::function<void(std::vector<std::string>, std::string)> later_launch;  // set by single-instance

  std::vector<std::shared_ptr<WindowRec>> windows;  // main
  std::shared_ptr<Profile> default_profile;
  uint64_t next_profile = 1;  // main
  std::atomic<uint64_t> next_call_id{1};
  uint64_t next_listener_id = 1;  // main
  std::atomic<bool> restart{false};
  int exit_code = 0;
  bool exiting = false;

  std::shared_ptr<WorkerHolds> holds = std::make_shared<WorkerHolds>();

  App app() { return App(shared_from_this()); }
  // The handle `self` is about to go (App::~App): on the main thread, when only worker
  // holds would be left, the application is torn down now, here.
  static void handle_going(const std::shared_ptr<AppCore>& self);
  // The teardown of an application that never ran (or whose run ended): no events.
  void close_unrun();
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
  // One message the page in `rec` posted (a backend calls this for each).
  // `parts`: the byte views the page script posted beside the text (docs/internals/page-bridge.md).
  // `binary`: it came over the backend's byte lane (NativeWindow::post_bytes), so answers
  // with byte arrays may go back the same way.
  void page_message(const std::shared_ptr<WindowRec>& rec, std::string text,
                    std::vector<std::vector<uint8_t>> parts = {}, bool binary = false);
  // The same, for a message that `load` reads when it is read (on the task pool for a large
  // one, so that the main thread neither copies nor maps it). `size`: its text and parts as
  // the backend knows them before reading anything.
  void page_message(const std::shared_ptr<WindowRec>& rec, std::size_t size, MessageLoader load, bool binary);
  // A message (text and parts) longer than MAX_PAGE_MESSAGE, which a backend need not copy out.
  void page_message_too_long(const std::shared_ptr<WindowRec>& rec);
  // Handles the page's messages that are read, in order, up to the first still being read.
  void drain_inbox(const std::shared_ptr<WindowRec>& rec, const std::shared_ptr<BridgeState>& page);
  void handle_message(const std::shared_ptr<WindowRec>& rec, PageMessage message);
  void page_call(const std::shared_ptr<WindowRec>& rec, const std::string& key, std::string cmd, InvokeBody body,
                 nlohmann::ordered_json call_id, std::vector<uint32_t> channels, bool binary = false,
                 bool large = false);
  void plugin_call(Invoke& inv, const std::shared_ptr<WindowRec>& rec);
  bool builtin_call(std::string_view module, std::string_view cmd, Invoke& inv, const std::shared_ptr<WindowRec>& rec);
  bool event_call(std::string_view cmd, Invoke& inv, const std::shared_ptr<WindowRec>& rec);
  Reply make_reply(const std::shared_ptr<WindowRec>& rec, nlohmann::ordered_json call_id, std::string cmd,
                   std::vector<uint32_t> channels, bool binary = false);
  void emit(std::optional<std::string> label, std::string event, nlohmann::ordered_json payload);  // any
  // Hands the pages the events that are ready, in order, up to the first still being made.
  void drain_outbox();  // main
  std::deque<std::shared_ptr<OutgoingEvent>> outbox;  // main
  std::shared_ptr<const ReadRules> read_rules;          // main, made at the first page message
  void scheme_request(const std::string& label, SchemeRequest request, std::function<void(SchemeResponse)> deliver);

  // Page loads and navigation (main).
  bool navigate(const std::shared_ptr<WindowRec>& rec, const std::string& url);
  void page_load(const std::shared_ptr<WindowRec>& rec, const std::string& url, PageLoadStage stage);
  // The web process of the page in `rec` ended (a backend reports it for each web view of the
  // process): the page's bridge state goes, then WindowEventKind::WebProcessEnded.
  void page_ended(const std::shared_ptr<WindowRec>& rec);
  // The button of the notice shown in `rec` was chosen.
  void notice_chosen(const std::shared_ptr<WindowRec>& rec);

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

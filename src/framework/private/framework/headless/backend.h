// Only the framework includes this header: the headless backend. Windows are records, the
// loop is a guarded queue, the cookie store is in memory, and every platform event comes from
// its Control.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <atomic>

#include "framework/backend.h"
#include "framework/headless/control.h"
#include "framework/headless/desktop.h"
#include "framework/pools.h"

namespace fw::headless {

// Puts both ends of a pretend platform into one object: the framework calls the fw::Backend
// overrides, a test or driver calls the Control ones, and both work on the same members. A window
// lives in platform_ under a numeric id from add_window. A framework request reaches it through
// window_request, a user's action through user_change, both as a Change that edits the record and
// fills a report. Reports go to the framework or wait in held_reports_, as report_mode_ says. What
// pages and the framework do is kept in logs such as emitted_ and opened_, which Control reads
// back.
class MemoryCookieStore;

class Backend final : public fw::Backend, public Control {
 public:
  Backend();
  ~Backend() override;

  // fw::Backend
  std::string_view name() const override { return "headless"; }
  void attach(const std::shared_ptr<detail::AppCore>& core) override;
  // The scripted hooks may hold application handles: they go with the application.
  void detach() override {
    // Clearing destroys the stored functions with whatever they captured. The logs are not
    // touched, so emitted() and opened() still answer after a detach.
    takes_.clear();
    page_sinks_.clear();
    emitted_sink_ = nullptr;
  }
  bool supports(Capability c) const override;
  EventLoop& loop() override { return loop_; }
  void bind_main_thread() override { loop_.bind_to_current_thread(); }
  void run_loop() override { loop_.run(); }
  void close_loop() override { loop_.close(); }
  DesktopPlatform& desktop() override { return desktop_impl(); }
  base::Status open_profile(Profile& profile, const std::vector<SchemeRegistration>& schemes) override;
  void close_profile(const Profile& profile) override;
  base::Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config, const Rect& geometry,
                                                            const std::vector<std::string>& init_scripts,
                                                            const Profile& profile) override;
  // A copy: a caller's list stays as it was when set_monitors replaces monitors_.
  std::vector<Monitor> monitors() override { return monitors_; }
  base::Status open_url(const std::string& url, const std::optional<std::string>& with) override;
  base::Status reveal(const std::filesystem::path& path) override;
  base::Result<std::string> clipboard_read_text() override;
  base::Status clipboard_write_text(std::string text) override;
  base::Result<ClipboardImage> clipboard_read_image() override;
  base::Status clipboard_write_image(ClipboardImage image) override;
  base::Status clipboard_clear() override;
  base::Status register_shortcut(const Shortcut& shortcut) override;
  // Nothing to give back: no member of this class records which shortcuts are registered.
  void unregister_shortcut(const Shortcut&) override {}
  // The page's host (a test, the driver's node harness) defines the function before the
  // init scripts run.
  std::string page_post_function() const override { return "window.__TAMBLOR_HEADLESS_POST__"; }
  void event_sent(const std::optional<std::string>& target, const std::string& event,
                  const nlohmann::ordered_json& payload, const std::vector<std::string>& to) override;
  // The backend is its own Control, so what a test scripts is there for the framework's next call
  // without being handed over.
  Control* control() override { return this; }

  // Control
  PageCall page_call(std::string_view label, std::string cmd, InvokeBody body, std::optional<std::string> key) override;
  std::string open_channel(std::string_view label) override;
  void close_channel(std::string_view label, uint32_t id) override;
  std::vector<ChannelMessage> channel_messages(std::string_view label, uint32_t id) const override;
  std::vector<EmittedEvent> emitted() const override { return emitted_; }
  void clear_emitted() override { emitted_.clear(); }
  // There is room for one sink: a second call replaces the first, and an empty function removes
  // it.
  void on_emitted(std::function<void(const EmittedEvent&)> sink) override { emitted_sink_ = std::move(sink); }
  void page_message(std::string_view label, std::string text, std::vector<std::vector<uint8_t>> parts) override;
  void watch_page(std::string_view label, std::function<void(const std::string& script)> sink) override;
  void take_next_call(std::string_view label, std::string cmd, std::function<void(Invoke&&)> take) override;
  SchemeCall scheme_request(std::string_view label, SchemeRequest request) override;
  bool navigate(std::string_view label, std::string url) override;
  void page_load(std::string_view label, std::string url, PageLoadStage stage) override;
  void new_window_request(std::string_view label, std::string url) override;
  bool close_request(std::string_view label) override;
  void focus_change(std::string_view label, bool focused) override;
  void user_minimize(std::string_view label) override;
  void user_move(std::string_view label, Rect geometry) override;
  void web_process_ended(std::string_view label) override;
  bool choose_notice(std::string_view label) override;
  // Changes the mode alone: reports already waiting in held_reports_ stay queued.
  void window_reports(WindowReports mode) override { report_mode_ = mode; }
  std::size_t release_window_reports() override;
  // Kept in refused_ as a pair of label and kind, so refusing one kind for a window leaves its
  // other kinds, and other windows, as they were.
  void refuse_window_requests(std::string_view label, WindowRequest kind, bool refuse = true) override;
  void fail_destroy(std::string_view label, std::string error) override;
  void reopen() override;
  void exit_request(int code) override;
  void later_launch(std::vector<std::string> argv, std::string cwd) override;
  bool shortcut(const Shortcut& shortcut, ShortcutState state) override;
  void set_monitors(std::vector<Monitor> monitors) override { monitors_ = std::move(monitors); }
  void cookies_fail_next(std::string error, bool incognito) override;
  void cookies_hold(bool hold, bool incognito) override;
  void cookies_release(bool incognito) override;
  void fail_shortcuts(std::string error) override { shortcut_error_ = std::move(error); }
  void fail_opener(std::string error) override { opener_error_ = std::move(error); }
  std::vector<WindowInfo> window_list() const override;
  std::optional<WindowInfo> window_info(std::string_view label) const override;
  std::vector<Opened> opened() const override { return opened_; }
  std::vector<ProfileInfo> profiles() const override { return profiles_; }
  std::vector<std::string> evaluated(std::string_view label) const override;
  const std::string& invoke_key() const override;
  void lack(Capability c, bool lacking) override;
  // The same object that desktop() gives the framework, here with its scripting side.
  HeadlessDesktop& desktop_control() override { return desktop_impl(); }

  // Framework side: a script the native side runs in the page of `label`.
  void run_in_page(const std::string& label, const std::string& script);
  // Chosen for a temporary or moved string, whose buffer can then be taken over without a copy; a
  // named string goes to the overload above.
  void run_in_page(const std::string& label, std::string&& script);
  // The pending calls whose page went settle without an answer.
  void settle_gone_calls();
  // Null once the application's core is gone, so check the result before use. While held, the
  // returned pointer keeps the core alive.
  std::shared_ptr<detail::AppCore> core() const { return core_.lock(); }

  // The platform's side of one window: what the fake window manager has applied.
  struct PlatformWindow {
    std::string label;
    // Not owned: create_window hands the native window out as a unique_ptr, so this record has to
    // be dropped with forget_window when that window goes.
    NativeWindow* native = nullptr;
    bool visible = false;
    // Independent flags rather than one state, so a window can be minimized and still be marked
    // maximized or fullscreen.
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    Rect geometry;
    std::size_t reloads = 0;
  };
  using Change = std::function<void(PlatformWindow&, WindowReport&)>;
  // The returned id is what forget_window, reload_window and window_request expect. It names this
  // one window, while a label can be used again by a later one.
  uint64_t add_window(std::string label, NativeWindow* native, Rect geometry);
  void forget_window(uint64_t id);
  // The page of the window `id` loads again at its address.
  void reload_window(uint64_t id);
  // A request of the framework: applied unless refused, then reported as the mode says.
  void window_request(uint64_t id, WindowRequest kind, const Change& change);
  // The error a destroy of window `label` is refused with, if fail_destroy scripted one.
  base::Status destroy_refusal(std::string_view label) const;

 private:
  // A handler waiting for a call of one command from one page. It gets the Invoke as an rvalue, so
  // it can move it out and answer later.
  struct Take {
    std::string label;
    std::string cmd;
    std::function<void(Invoke&&)> take;
  };
  std::shared_ptr<detail::WindowRec> rec(std::string_view label) const;
  // The pointer is not owning and the stores are held weakly here, so use it at once and do not
  // keep it.
  MemoryCookieStore* store(bool incognito);
  // What the user did to the window `label` (never refused).
  void user_change(std::string_view label, const Change& change);
  void apply(uint64_t id, const Change& change);
  // Takes the id and not a reference, because a held report can outlast its window's record; the
  // id has to be looked up again on delivery.
  void deliver(uint64_t id, const WindowReport& report);
  Desktop& desktop_impl();
  void read_wire(const std::string& label, std::string_view message);
  void note_answer(uint64_t call_id, bool ok, std::string text);

  // Declared first, so destroyed last: a job still queued at that point must not reach for the
  // members below when its captures are destroyed.
  QueueLoop loop_;
  // Weak, so the backend does not keep the application alive.
  std::weak_ptr<detail::AppCore> core_;
  std::vector<Monitor> monitors_;
  // By call id, the one note_answer is given. The state is shared, so a holder can still read it
  // after its entry is gone from here.
  std::map<uint64_t, std::shared_ptr<PageCall::State>> calls_;
  std::vector<EmittedEvent> emitted_;
  std::vector<ChannelMessage> channel_log_;
  // The std::less<> comparator lets a string_view label be looked up without building a string
  // first.
  std::map<std::string, std::vector<std::string>, std::less<>> evaluated_;
  std::vector<Opened> opened_;
  std::string opener_error_;
  std::string shortcut_error_;
  std::string clipboard_text_;
  std::optional<ClipboardImage> clipboard_image_;
  std::vector<ProfileInfo> profiles_;
  // The result points into profiles_, a vector: adding or erasing a profile can leave it dangling.
  ProfileInfo* profile_info(const std::string& id);
  std::weak_ptr<MemoryCookieStore> default_store_;
  // Room for one store only: a newer incognito store takes the place of the one before it.
  std::weak_ptr<MemoryCookieStore> last_incognito_store_;
  std::map<uint64_t, PlatformWindow> platform_;
  // Starts at 1 because focused_ uses 0 for no window.
  uint64_t next_window_ = 1;
  uint64_t focused_ = 0;  // the platform window holding the focus, 0 for none
  WindowReports report_mode_ = WindowReports::AtOnce;
  // Each report waits with the id of its window; a deque, so the oldest can be taken from the
  // front.
  std::deque<std::pair<uint64_t, WindowReport>> held_reports_;
  std::set<std::pair<std::string, WindowRequest>, std::less<>> refused_;
  std::map<std::string, std::string> destroy_failures_;
  // Atomic because the desktop may ask for capabilities on any thread. A Capability of value 3 is
  // bit 3, the mask 8; 32 bits leave room for values 0 to 31.
  std::atomic<uint32_t> lacking_{0};  // bit i: Capability i is missing
  // Declared after lacking_, so it is destroyed first, while the capabilities it asks about still
  // exist.
  std::unique_ptr<Desktop> desktop_;
  uint32_t next_channel_ = 999999999;
  std::function<void(const EmittedEvent&)> emitted_sink_;
  std::map<std::string, std::function<void(const std::string&)>, std::less<>> page_sinks_;
  std::vector<Take> takes_;
  bool take_hook_ = false;
};

}  // namespace fw::headless

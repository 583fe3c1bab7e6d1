// Only the framework includes this header: the headless backend. Windows are records, the
// loop is a guarded queue, the cookie store is in memory, and every platform event comes from
// its Control.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "framework/backend.h"
#include "framework/headless/control.h"
#include "framework/pools.h"

namespace fw::headless {

class MemoryCookieStore;

// One object with two faces: the framework drives it through fw::Backend, tests and the driver
// through Control. Both work on the same fields, so what one side does can be observed or scripted
// from the other.
class Backend final : public fw::Backend, public Control {
 public:
  Backend();
  ~Backend() override;

  // fw::Backend
  std::string_view name() const override { return "headless"; }
  // Keeps only a weak reference, so being attached does not prolong the life of the application's
  // core.
  void attach(const std::shared_ptr<detail::AppCore>& core) override { core_ = core; }
  // The scripted hooks may hold application handles: they go with the application.
  void detach() override {
    // Only the hooks are dropped here. The records, such as emitted_, opened_ and evaluated_, are
    // left in place and can still be read after detaching.
    takes_.clear();
    page_sinks_.clear();
    emitted_sink_ = nullptr;
  }
  EventLoop& loop() override { return loop_; }
  void run_loop() override { loop_.run(); }
  base::Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config, const Rect& geometry,
                                                            const std::vector<std::string>& init_scripts) override;
  std::vector<Monitor> monitors() override { return monitors_; }
  std::shared_ptr<CookieStore> make_cookie_store(bool incognito) override;
  base::Status open_url(const std::string& url, const std::optional<std::string>& with) override;
  base::Status reveal(const std::filesystem::path& path) override;
  base::Result<std::string> clipboard_read_text() override;
  base::Status clipboard_write_text(std::string text) override;
  base::Result<ClipboardImage> clipboard_read_image() override;
  base::Status clipboard_write_image(ClipboardImage image) override;
  base::Status clipboard_clear() override;
  base::Status register_shortcut(const Shortcut& shortcut) override;
  // Does nothing because this class keeps no list of registered shortcuts, only the error scripted
  // for registration.
  void unregister_shortcut(const Shortcut&) override {}
  // The page's host (a test, the driver's node harness) defines the function before the
  // init scripts run.
  std::string page_post_function() const override { return "window.__TAMBLOR_HEADLESS_POST__"; }
  void event_sent(const std::optional<std::string>& target, const std::string& event, const nlohmann::ordered_json& payload,
                  const std::vector<std::string>& to) override;
  Control* control() override { return this; }

  // Control
  PageCall page_call(std::string_view label, std::string cmd, InvokeBody body, std::optional<std::string> key) override;
  std::string open_channel(std::string_view label) override;
  void close_channel(std::string_view label, uint32_t id) override;
  std::vector<ChannelMessage> channel_messages(std::string_view label, uint32_t id) const override;
  // Returns a copy, so a caller's list is unaffected by a later clear_emitted() or by further
  // events.
  std::vector<EmittedEvent> emitted() const override { return emitted_; }
  void clear_emitted() override { emitted_.clear(); }
  void on_emitted(std::function<void(const EmittedEvent&)> sink) override { emitted_sink_ = std::move(sink); }
  void page_message(std::string_view label, std::string text) override;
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
  std::vector<std::string> evaluated(std::string_view label) const override;
  const std::string& invoke_key() const override;

  // Framework side: a script the native side runs in the page of `label`.
  void run_in_page(const std::string& label, const std::string& script);
  // The pending calls whose page went settle without an answer.
  void settle_gone_calls();
  // Null before attach() and again once the application is gone, so test the result. Holding on to
  // it keeps the core alive; use it for the task at hand and let it go.
  std::shared_ptr<detail::AppCore> core() const { return core_.lock(); }

 private:
  // One armed take_next_call(): the page label and command to match, and the function that
  // receives the call.
  struct Take {
    std::string label;
    std::string cmd;
    std::function<void(Invoke&&)> take;
  };
  std::shared_ptr<detail::WindowRec> rec(std::string_view label) const;
  // The pointer carries no ownership. The backend holds its stores weakly, so do not keep it
  // beyond the immediate use.
  MemoryCookieStore* store(bool incognito);
  void read_wire(const std::string& label, std::string_view message);
  void note_answer(uint64_t call_id, bool ok, std::string text);

  // Declared first and therefore destroyed last: the members below, with the callbacks and call
  // states they hold, are gone before the loop is.
  QueueLoop loop_;
  std::weak_ptr<detail::AppCore> core_;
  std::vector<Monitor> monitors_;
  // Pending calls by call id. The state is shared with the PageCall handles given out, so a handle
  // can still read its answer after the entry is erased.
  std::map<uint64_t, std::shared_ptr<PageCall::State>> calls_;
  std::vector<EmittedEvent> emitted_;
  std::vector<ChannelMessage> channel_log_;
  // The transparent comparator std::less<> lets a string_view label be looked up without building
  // a std::string first.
  std::map<std::string, std::vector<std::string>, std::less<>> evaluated_;
  std::vector<Opened> opened_;
  // Scripted errors are plain strings in which empty means no failure. The value stays until the
  // next fail_ call replaces it.
  std::string opener_error_;
  std::string shortcut_error_;
  std::string clipboard_text_;
  // Being optional, this tells an absent image from a present one, whereas clipboard_text_ has
  // only the empty string for having no text.
  std::optional<ClipboardImage> clipboard_image_;
  // Weak, so a store lives only as long as its users hold it, and lock() gives null afterwards.
  // There is a single incognito slot, so at most one such store can be reached from here at a
  // time.
  std::weak_ptr<MemoryCookieStore> default_store_;
  std::weak_ptr<MemoryCookieStore> last_incognito_store_;
  // Counting down keeps these ids clear of the page script's own: the first channel is 999999999,
  // the next 999999998, while the script starts at 1.
  uint32_t next_channel_ = 999999999;
  std::function<void(const EmittedEvent&)> emitted_sink_;
  std::map<std::string, std::function<void(const std::string&)>, std::less<>> page_sinks_;
  // A vector, not a map, so several takes for the same label and command can be armed at once.
  std::vector<Take> takes_;
  bool take_hook_ = false;
};

}  // namespace fw::headless

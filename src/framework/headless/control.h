// The scriptable side of the headless backend: what tests and the headless driver inject
// (page calls, page loads, navigation, window and application events) and observe (answers,
// events sent to pages, opened URLs, windows). Everything here is main-thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/bridge.h"
#include "framework/cookies.h"
#include "framework/plugins.h"
#include "framework/scheme.h"
#include "framework/window.h"

namespace fw::headless {

class HeadlessDesktop;

struct PageAnswer {
  bool ok = false;
  std::string text;  // the answer's JSON text when ok, else the error string
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(text); }
};

// The pending answer of an injected page call.
class PageCall {
 public:
  PageCall() = default;
  uint64_t id() const;
  bool answered() const;
  // Set once answered. An answer given after the page went never arrives.
  std::optional<PageAnswer> answer() const;
  // main: pumps the loop until answered or the deadline passes.
  std::optional<PageAnswer> wait(App& app, Clock::duration timeout = std::chrono::seconds(5)) const;
  // main: `settled` runs once, with the answer when it arrives, or with none when the page
  // went first (window destroyed, page reloaded). At once when that is already so.
  void on_settled(std::function<void(const std::optional<PageAnswer>&)> settled) const;

  struct State;
  explicit PageCall(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

class SchemeCall {
 public:
  SchemeCall() = default;
  std::optional<SchemeResponse> response() const;
  std::optional<SchemeResponse> wait(App& app, Clock::duration timeout = std::chrono::seconds(5)) const;

  struct State;
  explicit SchemeCall(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

struct EmittedEvent {
  std::string target;  // "" when sent to every page, else the label it was sent to
  std::string event;
  nlohmann::ordered_json payload;
  std::vector<std::string> delivered_to;  // labels of the pages that received it
};

struct ChannelMessage {
  std::string label;
  uint32_t channel = 0;
  nlohmann::ordered_json message;
};

struct Opened {
  enum class Kind { Url, Reveal } kind = Kind::Url;
  std::string target;
  std::optional<std::string> with;
};

// A web profile as the headless backend was handed it.
struct ProfileInfo {
  std::string id;
  bool ephemeral = false;
  std::vector<std::pair<std::string, SchemeOptions>> schemes;  // as registered, in order
  bool open = true;                                            // false once closed
};

struct WindowInfo {
  std::string label;
  std::string url;
  std::string title;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool decorations = true;
  bool incognito = false;
  bool paint_hidden = false;
  std::string profile;  // the id of its web profile
  Rect geometry;        // outer, logical points
  double scale_factor = 1;
  std::vector<std::string> init_scripts;
  std::optional<std::string> notice;  // the heading of the notice shown in place of the page
  std::size_t reloads = 0;            // how often Webview::reload loaded the page again
};

// How the headless platform reports what it did with a window request (and what the user did
// to a window: focus changes, minimising, moving).
enum class WindowReports {
  AtOnce,  // before the request returns (the default)
  Later,   // through the main loop: the report arrives on a later pump
  Held,    // kept until release_window_reports()
};

// The kinds of window request the headless platform can be told to refuse.
enum class WindowRequest { Visibility, Focus, Minimize, Maximize, Fullscreen, Size, Position };

class Control {
 public:
  virtual ~Control() = default;

  // ---- the page bridge
  // Everything here speaks the page wire (docs/internals/page-bridge.md): a call is posted as
  // the page script would post it, and answers and channel messages are read back from the
  // scripts the native side runs in the page.
  //
  // A call from the page in web view `label`. `key` defaults to the right invoke key.
  virtual PageCall page_call(std::string_view label, std::string cmd,
                             InvokeBody body = nlohmann::ordered_json::object(),
                             std::optional<std::string> key = std::nullopt) = 0;
  // The page opens a channel; returns its reference for the call's arguments. Its ids count
  // down from 999,999,999, apart from those the page script counts up from 1.
  virtual std::string open_channel(std::string_view label) = 0;
  virtual void close_channel(std::string_view label, uint32_t id) = 0;
  virtual std::vector<ChannelMessage> channel_messages(std::string_view label, uint32_t id) const = 0;
  virtual std::vector<EmittedEvent> emitted() const = 0;
  virtual void clear_emitted() = 0;
  // main: `sink` sees each event as it goes out (empty: none).
  virtual void on_emitted(std::function<void(const EmittedEvent&)> sink) = 0;
  // One raw message that the page script in web view `label` posted (its backend's post),
  // with the byte views it posted beside the text.
  virtual void page_message(std::string_view label, std::string text, std::vector<std::vector<uint8_t>> parts = {}) = 0;
  // main: `sink` sees every script the native side runs in the page of `label` from now on,
  // the bridge's messages included (empty: none). The init scripts are in window_info().
  virtual void watch_page(std::string_view label, std::function<void(const std::string& script)> sink) = 0;
  // main: the next call of `cmd` (not a "plugin:" name) from the page of `label` goes to
  // `take` instead of the product's handler. A `take` that keeps nothing drops the reply
  // unanswered, as a faulty handler would.
  virtual void take_next_call(std::string_view label, std::string cmd, std::function<void(Invoke&&)> take) = 0;
  // A request of a custom scheme from the page in web view `label`. A scheme that was not
  // registered on the web view's profile is answered 404, as an engine that does not know it.
  virtual SchemeCall scheme_request(std::string_view label, SchemeRequest request) = 0;

  // ---- page loads and navigation
  // A navigation attempt: runs the window's navigation handler; on consent the URL becomes
  // the page's and the page loads (Started, Finished). Returns whether it was allowed.
  virtual bool navigate(std::string_view label, std::string url) = 0;
  // One page-load stage alone (Started makes `url` the page's URL and drops its channels).
  virtual void page_load(std::string_view label, std::string url, PageLoadStage stage) = 0;
  virtual void new_window_request(std::string_view label, std::string url) = 0;

  // ---- windows and the application
  // The user asks to close the window; true when it closed.
  virtual bool close_request(std::string_view label) = 0;
  virtual void focus_change(std::string_view label, bool focused) = 0;
  virtual void user_minimize(std::string_view label) = 0;
  virtual void user_move(std::string_view label, Rect geometry) = 0;
  // The web process of the page in web view `label` ends: the page is gone until it loads again.
  virtual void web_process_ended(std::string_view label) = 0;
  // The user chooses the button of the notice shown in window `label`; false when none is.
  virtual bool choose_notice(std::string_view label) = 0;

  // ---- how the platform answers window requests
  // The platform applies each request (and user action) at once and reports it as `mode`
  // says; switching away from Held keeps what is held until it is released.
  virtual void window_reports(WindowReports mode) = 0;
  // Hands every held report to the main loop, in order; answers how many.
  virtual std::size_t release_window_reports() = 0;
  // The platform ignores requests of `kind` for the window `label`: nothing changes and
  // nothing is reported (false: it obeys again).
  virtual void refuse_window_requests(std::string_view label, WindowRequest kind, bool refuse = true) = 0;
  // Window::destroy of the window `label` fails with `error` and leaves it as it was, until
  // called again with an empty error. The application's own teardown still destroys it.
  virtual void fail_destroy(std::string_view label, std::string error) = 0;
  virtual void reopen() = 0;
  virtual void exit_request(int code = 0) = 0;
  // As if a later launch handed over through the single-instance socket.
  virtual void later_launch(std::vector<std::string> argv, std::string cwd) = 0;
  // Returns false when the shortcut is not registered (nothing is delivered).
  virtual bool shortcut(const Shortcut& shortcut, ShortcutState state) = 0;

  // ---- scripted platform answers
  virtual void set_monitors(std::vector<Monitor> monitors) = 0;
  // The next cookie-store operation of the profile fails with `error` / answers never.
  virtual void cookies_fail_next(std::string error, bool incognito = false) = 0;
  virtual void cookies_hold(bool hold, bool incognito = false) = 0;
  // Releases every held cookie operation (their callbacks run on the next pump).
  virtual void cookies_release(bool incognito = false) = 0;
  // The system refuses shortcut registration with `error` (empty: accepts again).
  virtual void fail_shortcuts(std::string error) = 0;
  virtual void fail_opener(std::string error) = 0;
  // The backend lacks (or has again) the facility `c`: App::supports answers false and the
  // headless desktop behaves as a desktop without it.
  virtual void lack(Capability c, bool lacking = true) = 0;

  // ---- observation
  virtual std::vector<WindowInfo> window_list() const = 0;
  virtual std::optional<WindowInfo> window_info(std::string_view label) const = 0;
  virtual std::vector<Opened> opened() const = 0;
  // Every profile opened so far, in order.
  virtual std::vector<ProfileInfo> profiles() const = 0;
  virtual std::vector<std::string> evaluated(std::string_view label) const = 0;
  virtual const std::string& invoke_key() const = 0;

  // The desktop facilities' scripting side (fw::headless::desktop(app) is the same).
  virtual HeadlessDesktop& desktop_control() = 0;
};

// The control of an application on the headless backend; fatal on another backend.
Control& control(const App& app);

}  // namespace fw::headless

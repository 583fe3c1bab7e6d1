/*
 * Plays the desktop facilities from plain fields: scripting calls set them, and the framework's
 * calls read them or record what was asked. The notification centre guards its fields with a mutex
 * and lets go of it before running a completion, while Desktop itself takes no lock. Calls with a
 * scripted error check it before they change the tray, menu or login status. Events run the other
 * way: tray_event, menu_event and mouse_down find the registered handlers and call copies of them,
 * so a handler may change the registrations while it runs. The two path helpers feed the login
 * items that Desktop creates.
 */
#include "framework/headless/desktop.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "framework/app.h"

namespace fw {

// Reads the link the Linux kernel provides for the running binary. The error_code overload turns a
// failure, such as /proc not being mounted, into an empty result instead of an exception.
std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> xdg_config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value is ignored, not resolved: with XDG_CONFIG_HOME=conf and HOME=/home/u the
  // result is /home/u/.config. HOME itself only has to be non-empty.
  if (xdg && *xdg == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

namespace headless {

// ---- notification centre

void HeadlessNotificationCenter::dispatch(Completion mode, std::function<void()> call) {
  // Callers must have released mu_ before coming here: Answer runs the call inline, and both the
  // call and the other modes may lock it.
  switch (mode) {
    case Completion::Answer: call(); return;
    case Completion::Hold: {
      std::lock_guard lock(mu_);
      held_.push_back(std::move(call));
      return;
    }
    case Completion::Drop: return;  // `call` and the completion it holds die unanswered
    // The call is kept but not run, so its completion is neither answered nor destroyed.
    // release_held() does not touch this queue.
    case Completion::Never: {
      std::lock_guard lock(mu_);
      never_.push_back(std::move(call));
      return;
    }
  }
}

void HeadlessNotificationCenter::get_authorization_status(std::function<void(AuthorizationStatus)> done) {
  Completion mode;
  {
    std::lock_guard lock(mu_);
    ++status_queries_;
    mode = mode_status_;
  }
  // The mode is fixed when the query is made, but the status is read when the call runs. A query
  // held at status 0 and released after set_status(2) answers 2.
  dispatch(mode, [this, done = std::move(done)] {
    AuthorizationStatus s;
    {
      std::lock_guard lock(mu_);
      s = status_;
    }
    done(s);
  });
}

void HeadlessNotificationCenter::request_authorization(
    uint32_t options, std::function<void(bool granted, std::optional<std::string> error)> done) {
  Completion mode;
  {
    std::lock_guard lock(mu_);
    requested_.push_back(options);
    mode = mode_request_;
  }
  // The decision is made when this call runs, so a held request leaves status_ alone until it is
  // released, and a dropped one does not change it at all. With status 0 and a scripted outcome of
  // 2, the status becomes 2 and granted is true; a status already at 1 stays there and granted is
  // false.
  dispatch(mode, [this, done = std::move(done)] {
    std::optional<std::string> error;
    bool granted = false;
    {
      std::lock_guard lock(mu_);
      error = request_error_;
      // The system asks only while nothing is decided; afterwards it answers the stored state.
      if (!error && status_ == 0) status_ = status_after_request_;
      granted = status_ >= 2 && status_ <= 4;
    }
    done(granted, error);
  });
}

void HeadlessNotificationCenter::add(const std::string& identifier, const NotificationContent& content,
                                     std::function<void(std::optional<std::string> error)> done) {
  Completion mode;
  std::optional<std::string> error;
  {
    std::lock_guard lock(mu_);
    mode = mode_add_;
    error = add_error_;
    // Unlike the two calls above, the outcome is settled before dispatch. The notification counts
    // as delivered even if its completion is held or dropped, and a later script_add_error() does
    // not alter it. Adding the same identifier twice leaves two entries.
    if (!error) delivered_.push_back({identifier, content});
  }
  dispatch(mode, [done = std::move(done), error] { done(error); });
}

void HeadlessNotificationCenter::set_delegate(std::weak_ptr<NotificationDelegate> delegate) {
  std::lock_guard lock(mu_);
  // Held weakly: the centre does not keep its delegate alive, and delegate() returns null once the
  // owner lets go.
  delegate_ = std::move(delegate);
}

void HeadlessNotificationCenter::set_status(AuthorizationStatus status) {
  std::lock_guard lock(mu_);
  status_ = status;
}
AuthorizationStatus HeadlessNotificationCenter::status() const {
  std::lock_guard lock(mu_);
  return status_;
}
void HeadlessNotificationCenter::script_request(AuthorizationStatus status_after, std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  status_after_request_ = status_after;
  request_error_ = std::move(error);
}
void HeadlessNotificationCenter::script_add_error(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  add_error_ = std::move(error);
}
void HeadlessNotificationCenter::set_mode_status(Completion mode) {
  std::lock_guard lock(mu_);
  mode_status_ = mode;
}
void HeadlessNotificationCenter::set_mode_request(Completion mode) {
  std::lock_guard lock(mu_);
  mode_request_ = mode;
}
void HeadlessNotificationCenter::set_mode_add(Completion mode) {
  std::lock_guard lock(mu_);
  mode_add_ = mode;
}
std::size_t HeadlessNotificationCenter::release_held() {
  std::deque<std::function<void()>> calls;
  {
    std::lock_guard lock(mu_);
    // Taking the whole queue first lets the calls run without the lock, so they can use the centre
    // again. A call that gets held meanwhile lands in the emptied queue, waits for the next
    // release and is not counted in this one.
    calls.swap(held_);
  }
  for (auto& c : calls) c();
  return calls.size();
}
std::size_t HeadlessNotificationCenter::held() const {
  std::lock_guard lock(mu_);
  // Includes the calls that release_held() leaves alone. With two held and one in never_ this
  // gives 3; the release returns 2, and 1 remains.
  return held_.size() + never_.size();
}
std::vector<DeliveredNotification> HeadlessNotificationCenter::delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}
std::vector<uint32_t> HeadlessNotificationCenter::requested_options() const {
  std::lock_guard lock(mu_);
  return requested_;
}
int HeadlessNotificationCenter::status_queries() const {
  std::lock_guard lock(mu_);
  return status_queries_;
}
std::shared_ptr<NotificationDelegate> HeadlessNotificationCenter::delegate() const {
  std::lock_guard lock(mu_);
  return delegate_.lock();
}

// ---- login item

int ScriptedLoginItems::status() { return status_value; }
base::Status ScriptedLoginItems::register_item() {
  // Counted before the error check, so failed attempts show up too. On failure the status stays as
  // it was.
  ++register_calls;
  if (register_error) return base::err(*register_error);
  status_value = status_after_register;
  return {};
}
base::Status ScriptedLoginItems::unregister_item() {
  ++unregister_calls;
  if (unregister_error) return base::err(*unregister_error);
  status_value = status_after_unregister;
  return {};
}
void ScriptedLoginItems::open_settings() { ++settings_opened; }

// ---- native windows

class Desktop::View final : public NativeView {
 public:
  // A view lives for one with_native() call. What it records goes into the owner's native_ map
  // under the window's label and so outlasts it.
  View(Desktop& owner, Window window) : owner_(owner), window_(std::move(window)) {}
  bool is_visible() const override {
    // A failed query counts as not visible; is_key() treats its own query the same way.
    auto v = window_.is_visible();
    return v && *v;
  }
  bool is_key() const override {
    auto v = window_.is_focused();
    return v && *v;
  }
  void set_hides_on_deactivate(bool hides) override { state().hides_on_deactivate = hides; }
  void set_level(int level) override { state().level = level; }
  void make_key_and_order_front() override {
    // Counts requests, not successes: the result of set_focus() is discarded.
    ++state().make_key_count;
    (void)window_.set_focus();
  }
  void order_back() override { ++state().order_back_count; }
  bool make_webview_first_responder() override {
    // A label without a setting is inserted as false, which means not refused. Refusals are not
    // counted.
    if (owner_.refuse_responder_[window_.label()]) return false;
    ++state().first_responder_count;
    return true;
  }
  Rect screen_frame() const override {
    auto g = window_.geometry();
    if (!g) return {};
    // Top-left window geometry turned into bottom-left screen coordinates.
    double h = 0;
    // The screen whose frame starts at 0,0 sets the height for the flip. With no such screen h
    // stays 0, and the result is measured from zero.
    for (const auto& s : owner_.screens_) {
      if (s.frame.x == 0 && s.frame.y == 0) {
        h = s.frame.height;
        break;
      }
    }
    // On a screen 800 high, a window at y 100 with height 300 has its lower edge at 400 from the
    // top, so its bottom-left y is 800 - 400 = 400.
    return {g->x, h - (g->y + g->height), g->width, g->height};
  }

 private:
  NativeWindowState& state() { return owner_.native_[window_.label()]; }
  Desktop& owner_;
  Window window_;
};

// The config directory and executable are looked up once, here. The supports function is kept and
// asked at each use, so a capability can come and go while the desktop exists.
Desktop::Desktop(std::string identifier, std::string name, std::function<bool(Capability)> supports)
    : supports_(std::move(supports)),
      login_items_(xdg_login_items(xdg_config_home(), std::move(identifier), std::move(name), own_executable())) {}

Desktop::~Desktop() = default;

base::Status Desktop::with_native(const Window& window, const std::function<void(NativeView&)>& task) {
  // A dead window is reported ahead of any scripted failure. An empty scripted error counts as
  // none, which is how fail_native() is undone.
  if (!window.is_alive()) return base::err(std::string("window not found"));
  auto f = native_fail_.find(window.label());
  if (f != native_fail_.end() && !f->second.empty()) return base::err(f->second);
  // The view is a local and the task runs before this returns, so a task must not keep the
  // reference it is given.
  View view(*this, window);
  task(view);
  return {};
}

bool Desktop::app_is_active() const { return active_; }
void Desktop::activate_app(bool) {
  // Each call is counted, even when the application is already active. set_app_active() changes
  // the flag without counting.
  ++activations_;
  active_ = true;
}
void Desktop::deactivate_app() {
  ++deactivations_;
  active_ = false;
}

std::optional<std::pair<double, double>> Desktop::cursor_position() {
  // Empty has two causes: the capability is lacking, or no cursor position is scripted.
  if (!supports_(Capability::CursorPosition)) return std::nullopt;
  return cursor_;
}
std::vector<ScreenInfo> Desktop::screens() { return screens_; }
std::optional<int64_t> Desktop::frontmost_pid() { return frontmost_pid_; }
std::optional<std::vector<WindowListEntry>> Desktop::window_list() { return window_list_; }

base::Status Desktop::build_tray(TrayIconSpec spec) {
  if (!fail_tray_build_.empty()) return base::err(fail_tray_build_);
  // Copied, not moved, because the whole spec, on_menu included, goes into trays_ below. Its id is
  // still intact there, since the map key is evaluated before the move assignment runs.
  if (spec.on_menu) menu_handlers_.push_back(spec.on_menu);
  tray_visible_[spec.id] = true;
  trays_[spec.id] = std::move(spec);
  return {};
}

bool Desktop::has_tray(const std::string& id) const { return trays_.count(id) > 0; }

base::Status Desktop::set_tray_visible(const std::string& id, bool visible) {
  if (!trays_.count(id)) return base::err("tray icon " + id + " not found");
  // After fail_tray_visibility(error, 2), two calls succeed and the third and later ones fail
  // until the error is set to empty. A call for an unknown id returns earlier and uses up no
  // success.
  if (!fail_tray_visibility_.empty()) {
    if (tray_visibility_successes_left_ > 0) {
      --tray_visibility_successes_left_;
    } else {
      return base::err(fail_tray_visibility_);
    }
  }
  tray_visible_[id] = visible;
  return {};
}

void Desktop::fail_tray_visibility(std::string error, int after_successes) {
  fail_tray_visibility_ = std::move(error);
  tray_visibility_successes_left_ = after_successes;
}

base::Status Desktop::set_app_menu(std::vector<MenuItem> menu) {
  if (!supports_(Capability::AppMenu)) return base::err("this desktop has no application menu");
  if (!fail_menu_.empty()) return base::err(fail_menu_);
  app_menu_ = std::move(menu);
  return {};
}

void Desktop::add_menu_handler(MenuHandler handler) { menu_handlers_.push_back(std::move(handler)); }

bool Desktop::tray_event(App& app, const std::string& id, const TrayEvent& event) {
  auto it = trays_.find(id);
  if (it == trays_.end()) return false;
  // A desktop that cannot report left clicks opens the menu on them instead.
  const bool left_reported = supports_(Capability::TrayLeftClick);
  // Only a press opens the menu, so the press and release of one tray_click() add at most 1 to
  // menu_opened_.
  const bool opens_menu = event.kind == TrayEventKind::Click && event.state == ButtonState::Pressed &&
                          (event.button == MouseButton::Right ||
                           (event.button == MouseButton::Left && (it->second.menu_on_left_click || !left_reported)));
  if (opens_menu) ++menu_opened_;
  // The event is swallowed without reaching the handler, yet the answer is true, because the
  // result says whether the tray exists, not whether anyone was told.
  if (!left_reported && event.button == MouseButton::Left &&
      (event.kind == TrayEventKind::Click || event.kind == TrayEventKind::DoubleClick))
    return true;
  // Copied because the handler may rebuild this very tray, which would overwrite the function
  // while it runs.
  auto handler = it->second.on_event;
  if (handler) handler(app, event);
  return true;
}

bool Desktop::tray_click(App& app, const std::string& id, MouseButton button, double x, double y) {
  TrayEvent e;
  e.button = button;
  e.x = x;
  e.y = y;
  e.state = ButtonState::Pressed;
  if (!tray_event(app, id, e)) return false;
  e.state = ButtonState::Released;
  return tray_event(app, id, e);
}

void Desktop::menu_event(App& app, const std::string& item_id) {
  // Iterating over a copy lets a handler add others without invalidating the loop; the new ones
  // hear the next event. Handlers are not tied to a tray or menu, so each receives every item id
  // and has to pick out its own.
  auto handlers = menu_handlers_;
  for (auto& h : handlers) {
    if (h) h(app, item_id);
  }
}

const TrayIconSpec* Desktop::tray(const std::string& id) const {
  auto it = trays_.find(id);
  // Points into trays_ itself, so building a tray with the same id again changes what the caller
  // sees.
  return it == trays_.end() ? nullptr : &it->second;
}

std::optional<bool> Desktop::tray_visible(const std::string& id) const {
  auto it = tray_visible_.find(id);
  if (it == tray_visible_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> Desktop::add_global_mouse_monitor(uint32_t mask, MouseMonitorHandler handler) {
  if (refuse_monitors_ || !supports_(Capability::GlobalMouseMonitor)) return std::nullopt;
  // Tokens come from a counter and are not reused after removal, so a stale token cannot remove a
  // newer monitor.
  const uint64_t token = next_monitor_++;
  monitors_[token] = {mask, std::move(handler)};
  return token;
}

void Desktop::remove_global_mouse_monitor(uint64_t token) { monitors_.erase(token); }

void Desktop::mouse_down(App& app, const MouseEvent& event) {
  // Tokens are gathered first because handlers may add or remove monitors. One added during the
  // event does not see it. The mask is tested bitwise: mask 6 matches types 2 and 4 but not 1.
  std::vector<uint64_t> tokens;
  for (const auto& [token, m] : monitors_) {
    if (m.first & event.type) tokens.push_back(token);
  }
  for (uint64_t t : tokens) {
    auto it = monitors_.find(t);
    if (it == monitors_.end()) continue;  // removed by an earlier handler
    // The copy keeps the function alive if the handler removes its own monitor.
    auto handler = it->second.second;
    if (handler) handler(app, event);
  }
}

// Null when the application is not packaged, so callers must test the pointer.
NotificationCenter* Desktop::notification_center() { return packaged_ ? &centre_ : nullptr; }

base::Result<int> Desktop::open_notification_settings() {
  ++settings_opened_;
  return settings_outcome_;
}

LoginItems& Desktop::login_items() { return *login_items_; }

std::optional<LaunchEvent> Desktop::current_launch_event() { return launch_event_; }

void Desktop::fail_native(const std::string& label, std::string error) { native_fail_[label] = std::move(error); }
void Desktop::refuse_first_responder(const std::string& label, bool refuse) { refuse_responder_[label] = refuse; }
NativeWindowState Desktop::native_state(const std::string& label) const {
  // Looks up without inserting, so asking about a window no view has touched gives default values
  // and leaves no record behind.
  auto it = native_.find(label);
  return it == native_.end() ? NativeWindowState{} : it->second;
}
void Desktop::set_app_active(bool active) { active_ = active; }
void Desktop::set_cursor(std::optional<std::pair<double, double>> physical) { cursor_ = physical; }
void Desktop::set_screens(std::vector<ScreenInfo> screens) { screens_ = std::move(screens); }
// Both values are replaced together. An absent window list stays distinct from an empty one.
void Desktop::set_frontmost(std::optional<int64_t> pid, std::optional<std::vector<WindowListEntry>> windows) {
  frontmost_pid_ = pid;
  window_list_ = std::move(windows);
}

}  // namespace headless

}  // namespace fw

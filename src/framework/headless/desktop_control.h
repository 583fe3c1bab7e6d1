// The headless desktop facilities: everything in process, every answer scriptable and
// failable, every platform event injectable. Tests and the headless driver reach it with
// fw::headless::desktop(app). Main-thread only unless a comment says "any".
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/desktop_platform.h"

namespace fw::headless {

// What the headless native layer keeps per window label.
struct NativeWindowState {
  int level = 0;
  bool hides_on_deactivate = true;
  int order_back_count = 0;
  int make_key_count = 0;
  int first_responder_count = 0;
};

// How the headless centre treats one kind of completion.
enum class Completion {
  Answer,  // call it at once, on the calling thread
  Hold,    // keep it until release_held() (a late answer, from the releasing thread)
  Drop,    // destroy it without calling it
  Never,   // keep it and never call it
};

struct DeliveredNotification {
  std::string identifier;
  NotificationContent content;
};

class HeadlessNotificationCenter final : public NotificationCenter {
 public:
  // any
  void get_authorization_status(std::function<void(AuthorizationStatus)> done) override;
  void request_authorization(uint32_t options,
                             std::function<void(bool granted, std::optional<std::string> error)> done) override;
  void add(const std::string& identifier, const NotificationContent& content,
           std::function<void(std::optional<std::string> error)> done) override;
  void set_delegate(std::weak_ptr<NotificationDelegate> delegate) override;

  // ---- script (any)
  void set_status(AuthorizationStatus status);
  AuthorizationStatus status() const;
  // What a request does: the status it leaves and the error it reports.
  void script_request(AuthorizationStatus status_after, std::optional<std::string> error = std::nullopt);
  void script_add_error(std::optional<std::string> error);
  void set_mode_status(Completion mode);
  void set_mode_request(Completion mode);
  void set_mode_add(Completion mode);
  // Runs the held completions (late answers), on the calling thread; answers how many ran.
  std::size_t release_held();
  std::size_t held() const;

  // ---- observe (any)
  std::vector<DeliveredNotification> delivered() const;
  std::vector<uint32_t> requested_options() const;
  int status_queries() const;
  std::shared_ptr<NotificationDelegate> delegate() const;

 private:
  void dispatch(Completion mode, std::function<void()> call);
  mutable std::mutex mu_;
  AuthorizationStatus status_ = 0;
  AuthorizationStatus status_after_request_ = 2;
  std::optional<std::string> request_error_;
  std::optional<std::string> add_error_;
  Completion mode_status_ = Completion::Answer;
  Completion mode_request_ = Completion::Answer;
  Completion mode_add_ = Completion::Answer;
  std::deque<std::function<void()>> held_;
  std::vector<std::function<void()>> never_;
  std::vector<DeliveredNotification> delivered_;
  std::vector<uint32_t> requested_;
  int status_queries_ = 0;
  std::weak_ptr<NotificationDelegate> delegate_;
};

// A login item that answers what the test says.
class ScriptedLoginItems final : public LoginItems {
 public:
  int status() override;
  base::Status register_item() override;
  base::Status unregister_item() override;
  void open_settings() override;

  int status_value = 0;
  // The status left after a successful register / unregister.
  int status_after_register = 1;
  int status_after_unregister = 0;
  std::optional<std::string> register_error;
  std::optional<std::string> unregister_error;
  int register_calls = 0;
  int unregister_calls = 0;
  int settings_opened = 0;
};

class HeadlessDesktop final : public DesktopPlatform {
 public:
  // `identifier` and `name` name the default login item (a real XDG autostart entry).
  HeadlessDesktop(std::string identifier, std::string name);
  ~HeadlessDesktop() override;

  // ---- DesktopPlatform
  base::Status with_native(const Window& window, const std::function<void(NativeView&)>& task) override;
  bool app_is_active() const override;
  void activate_app(bool ignoring_other_apps) override;
  void deactivate_app() override;
  std::optional<std::pair<double, double>> cursor_position() override;
  std::vector<ScreenInfo> screens() override;
  std::optional<int64_t> frontmost_pid() override;
  std::optional<std::vector<WindowListEntry>> window_list() override;
  base::Status build_tray(TrayIconSpec spec) override;
  bool has_tray(const std::string& id) const override;
  base::Status set_tray_visible(const std::string& id, bool visible) override;
  base::Status set_app_menu(std::vector<MenuItem> menu) override;
  void add_menu_handler(MenuHandler handler) override;
  std::optional<uint64_t> add_global_mouse_monitor(uint32_t mask, MouseMonitorHandler handler) override;
  void remove_global_mouse_monitor(uint64_t token) override;
  NotificationCenter* notification_center() override;
  base::Result<int> open_notification_settings() override;
  LoginItems& login_items() override;
  std::optional<LaunchEvent> current_launch_event() override;

  // ---- script: native windows
  // with_native on this label fails with `error` (empty: works again).
  void fail_native(const std::string& label, std::string error);
  // The web view of this label refuses keyboard focus.
  void refuse_first_responder(const std::string& label, bool refuse);
  NativeWindowState native_state(const std::string& label) const;
  void set_app_active(bool active);
  int activations() const { return activations_; }
  int deactivations() const { return deactivations_; }

  // ---- script: screens
  void set_cursor(std::optional<std::pair<double, double>> physical);
  void set_screens(std::vector<ScreenInfo> screens);
  void set_frontmost(std::optional<int64_t> pid, std::optional<std::vector<WindowListEntry>> windows);

  // ---- script: tray and menus
  // The next tray build / visibility change / menu install fails with `error` (empty: works).
  void fail_tray_build(std::string error) { fail_tray_build_ = std::move(error); }
  void fail_tray_visibility(std::string error, int after_successes = 0);
  void fail_menu(std::string error) { fail_menu_ = std::move(error); }
  // A click on the tray icon: Pressed then Released (a right click opens the menu).
  bool tray_click(App& app, const std::string& id, MouseButton button, double x, double y);
  bool tray_event(App& app, const std::string& id, const TrayEvent& event);
  // A menu item chosen by its id: every application menu handler sees it.
  void menu_event(App& app, const std::string& item_id);
  const TrayIconSpec* tray(const std::string& id) const;
  std::optional<bool> tray_visible(const std::string& id) const;
  const std::vector<MenuItem>& app_menu() const { return app_menu_; }
  int menu_opened_count() const { return menu_opened_; }

  // ---- script: the global mouse monitor
  void refuse_mouse_monitors(bool refuse) { refuse_monitors_ = refuse; }
  // A mouse-down addressed to another application: every installed monitor whose mask has it.
  void mouse_down(App& app, const MouseEvent& event);
  std::size_t mouse_monitor_count() const { return monitors_.size(); }

  // ---- script: notifications, login item, launch
  void set_packaged(bool packaged) { packaged_ = packaged; }
  HeadlessNotificationCenter& notifications() { return centre_; }
  void script_notification_settings(base::Result<int> outcome) { settings_outcome_ = std::move(outcome); }
  int notification_settings_opened() const { return settings_opened_; }
  // Replaces the login item (the default writes a real XDG autostart entry).
  void set_login_items(std::unique_ptr<LoginItems> items) { login_items_ = std::move(items); }
  void set_launch_event(std::optional<LaunchEvent> event) { launch_event_ = event; }

 private:
  class View;
  std::map<std::string, NativeWindowState> native_;
  std::map<std::string, std::string> native_fail_;
  std::map<std::string, bool> refuse_responder_;
  bool active_ = false;
  int activations_ = 0;
  int deactivations_ = 0;
  std::optional<std::pair<double, double>> cursor_;
  std::vector<ScreenInfo> screens_;
  std::optional<int64_t> frontmost_pid_;
  std::optional<std::vector<WindowListEntry>> window_list_;
  std::map<std::string, TrayIconSpec> trays_;
  std::map<std::string, bool> tray_visible_;
  std::string fail_tray_build_;
  std::string fail_tray_visibility_;
  int tray_visibility_successes_left_ = 0;
  std::string fail_menu_;
  std::vector<MenuItem> app_menu_;
  std::vector<MenuHandler> menu_handlers_;
  int menu_opened_ = 0;
  bool refuse_monitors_ = false;
  uint64_t next_monitor_ = 1;
  std::map<uint64_t, std::pair<uint32_t, MouseMonitorHandler>> monitors_;
  bool packaged_ = true;
  HeadlessNotificationCenter centre_;
  base::Result<int> settings_outcome_ = 0;
  int settings_opened_ = 0;
  std::unique_ptr<LoginItems> login_items_;
  std::optional<LaunchEvent> launch_event_;
};

// The headless desktop facilities of `app`; fatal on another backend.
HeadlessDesktop& desktop(const App& app);

}  // namespace fw::headless

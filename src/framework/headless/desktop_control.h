// The scriptable side of the headless desktop facilities: everything in process, every answer
// scriptable and failable, every platform event injectable. Tests and the headless driver
// reach it with fw::headless::desktop(app). Main-thread only unless a comment says "any".
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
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

// The headless desktop as tests and the headless driver script it: the platform's answers
// (DesktopPlatform) plus what a test sets, fails, injects and observes. The headless backend
// owns it; reach it with fw::headless::desktop(app).
class HeadlessDesktop : public DesktopPlatform {
 public:
  // ---- script: native windows
  // with_native on this label fails with `error` (empty: works again).
  virtual void fail_native(const std::string& label, std::string error) = 0;
  // The web view of this label refuses keyboard focus.
  virtual void refuse_first_responder(const std::string& label, bool refuse) = 0;
  virtual NativeWindowState native_state(const std::string& label) const = 0;
  virtual void set_app_active(bool active) = 0;
  virtual int activations() const = 0;
  virtual int deactivations() const = 0;

  // ---- script: screens
  virtual void set_cursor(std::optional<std::pair<double, double>> physical) = 0;
  virtual void set_screens(std::vector<ScreenInfo> screens) = 0;
  virtual void set_frontmost(std::optional<int64_t> pid, std::optional<std::vector<WindowListEntry>> windows) = 0;

  // ---- script: tray and menus
  // The next tray build / visibility change / menu install fails with `error` (empty: works).
  virtual void fail_tray_build(std::string error) = 0;
  virtual void fail_tray_visibility(std::string error, int after_successes = 0) = 0;
  virtual void fail_menu(std::string error) = 0;
  // A click on the tray icon: Pressed then Released (a right click opens the menu). Without
  // Capability::TrayLeftClick a left click opens the menu and is not reported.
  virtual bool tray_click(App& app, const std::string& id, MouseButton button, double x, double y) = 0;
  virtual bool tray_event(App& app, const std::string& id, const TrayEvent& event) = 0;
  // A menu item chosen by its id: every application menu handler sees it.
  virtual void menu_event(App& app, const std::string& item_id) = 0;
  virtual const TrayIconSpec* tray(const std::string& id) const = 0;
  virtual std::optional<bool> tray_visible(const std::string& id) const = 0;
  virtual const std::vector<MenuItem>& app_menu() const = 0;
  virtual int menu_opened_count() const = 0;

  // ---- script: the global mouse monitor
  virtual void refuse_mouse_monitors(bool refuse) = 0;
  // A mouse-down addressed to another application: every installed monitor whose mask has it.
  virtual void mouse_down(App& app, const MouseEvent& event) = 0;
  virtual std::size_t mouse_monitor_count() const = 0;

  // ---- script: notifications, login item, launch
  virtual void set_packaged(bool packaged) = 0;
  virtual HeadlessNotificationCenter& notifications() = 0;
  virtual void script_notification_settings(base::Result<int> outcome) = 0;
  virtual int notification_settings_opened() const = 0;
  // Replaces the login item (the default writes a real XDG autostart entry).
  virtual void set_login_items(std::unique_ptr<LoginItems> items) = 0;
  virtual void set_launch_event(std::optional<LaunchEvent> event) = 0;
};

// The headless desktop facilities of `app`; fatal on another backend.
HeadlessDesktop& desktop(const App& app);

}  // namespace fw::headless

// Only the framework includes this header: the headless backend's desktop facilities, owned
// by the headless backend. Tests script them through HeadlessDesktop.
#pragma once

#include <map>

#include "framework/headless/desktop_control.h"

namespace fw {
// Stands in for the desktop around the windows: tray, menus, screens, cursor, notifications and
// login items. The framework uses it as a DesktopPlatform and tests script it as a
// HeadlessDesktop, both over the same members, so a setter decides what a later query answers.
// Failures are scripted ahead of the request they are meant for. Events start from the test
// instead, through calls such as tray_click, menu_event and mouse_down, which are given the App
// they concern.
enum class Capability;
}

namespace fw::headless {

class Desktop final : public HeadlessDesktop {
 public:
  // `identifier` and `name` name the default login item (a real XDG autostart entry);
  // `supports` answers the backend's capabilities (any thread).
  Desktop(std::string identifier, std::string name, std::function<bool(Capability)> supports);
  ~Desktop() override;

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
  // The token is the monitor's key in monitors_ and is what remove_global_mouse_monitor needs.
  // None is returned when no monitor was added, as when a test has them refused.
  std::optional<uint64_t> add_global_mouse_monitor(uint32_t mask, MouseMonitorHandler handler) override;
  void remove_global_mouse_monitor(uint64_t token) override;
  NotificationCenter* notification_center() override;
  base::Result<int> open_notification_settings() override;
  LoginItems& login_items() override;
  std::optional<LaunchEvent> current_launch_event() override;

  // ---- HeadlessDesktop
  void fail_native(const std::string& label, std::string error) override;
  void refuse_first_responder(const std::string& label, bool refuse) override;
  NativeWindowState native_state(const std::string& label) const override;
  void set_app_active(bool active) override;
  int activations() const override { return activations_; }
  int deactivations() const override { return deactivations_; }
  void set_cursor(std::optional<std::pair<double, double>> physical) override;
  void set_screens(std::vector<ScreenInfo> screens) override;
  // Sets both answers in one call, so the process and the window list cannot come from different
  // moments. Either can be none, which is not the same as an empty list.
  void set_frontmost(std::optional<int64_t> pid, std::optional<std::vector<WindowListEntry>> windows) override;
  void fail_tray_build(std::string error) override { fail_tray_build_ = std::move(error); }
  // `after_successes` lets that many changes through first: with 2, two calls of set_tray_visible
  // succeed and the third fails; with 0 the next one does.
  void fail_tray_visibility(std::string error, int after_successes = 0) override;
  void fail_menu(std::string error) override { fail_menu_ = std::move(error); }
  bool tray_click(App& app, const std::string& id, MouseButton button, double x, double y) override;
  bool tray_event(App& app, const std::string& id, const TrayEvent& event) override;
  void menu_event(App& app, const std::string& item_id) override;
  // Null for an unknown id. The pointer is to the stored spec, so do not keep it over a rebuild of
  // that icon.
  const TrayIconSpec* tray(const std::string& id) const override;
  // None means there is no such icon, false that it is there but hidden; test for a value before
  // reading it.
  std::optional<bool> tray_visible(const std::string& id) const override;
  // A reference to the live menu: copy it to compare the menu before and after a change.
  const std::vector<MenuItem>& app_menu() const override { return app_menu_; }
  int menu_opened_count() const override { return menu_opened_; }
  // Only sets the flag: monitors added earlier stay in monitors_ and still count in
  // mouse_monitor_count.
  void refuse_mouse_monitors(bool refuse) override { refuse_monitors_ = refuse; }
  void mouse_down(App& app, const MouseEvent& event) override;
  std::size_t mouse_monitor_count() const override { return monitors_.size(); }
  void set_packaged(bool packaged) override { packaged_ = packaged; }
  // Gives the centre whatever packaged_ says, so a test can script it in either setting.
  HeadlessNotificationCenter& notifications() override { return centre_; }
  void script_notification_settings(base::Result<int> outcome) override { settings_outcome_ = std::move(outcome); }
  int notification_settings_opened() const override { return settings_opened_; }
  // Takes ownership and destroys the previous object, so a reference got earlier from
  // login_items() must not be used after this.
  void set_login_items(std::unique_ptr<LoginItems> items) override { login_items_ = std::move(items); }
  void set_launch_event(std::optional<LaunchEvent> event) override { launch_event_ = event; }

 private:
  class View;
  // Called on any thread, so the function given has to be thread-safe itself.
  std::function<bool(Capability)> supports_;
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
  // Has the same keys as trays_, the icon ids; a change that adds or drops an icon has to keep
  // both maps in step.
  std::map<std::string, bool> tray_visible_;
  std::string fail_tray_build_;
  std::string fail_tray_visibility_;
  int tray_visibility_successes_left_ = 0;
  std::string fail_menu_;
  std::vector<MenuItem> app_menu_;
  // Handlers add up, and the class has no call to remove one, so what a handler captures must stay
  // valid as long as this object can send menu events.
  std::vector<MenuHandler> menu_handlers_;
  int menu_opened_ = 0;
  bool refuse_monitors_ = false;
  uint64_t next_monitor_ = 1;
  // By token: the mask of events the monitor asked for, and its handler.
  std::map<uint64_t, std::pair<uint32_t, MouseMonitorHandler>> monitors_;
  bool packaged_ = true;
  HeadlessNotificationCenter centre_;
  // Starts as a success holding 0, so opening the settings works until a test scripts another
  // outcome.
  base::Result<int> settings_outcome_ = 0;
  int settings_opened_ = 0;
  std::unique_ptr<LoginItems> login_items_;
  std::optional<LaunchEvent> launch_event_;
};

}  // namespace fw::headless

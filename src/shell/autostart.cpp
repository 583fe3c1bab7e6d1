// Launch at login through the system's login item, the background-launch rule and the
// preferences answer that the settings page reads.
#include <fstream>

#include "shell/desktop.h"

namespace desktop_autostart {

namespace {

constexpr const char* NOT_FOUND = "系统找不到此应用的启动项，请从已签名的应用包启动 Tamblor";
constexpr const char* NEEDS_APPROVAL = "请在系统设置的登录项中允许 Tamblor，然后返回重试";

// Checks lead and continuation bytes only. A stray continuation byte or a sequence cut off by the
// end of the string fails; an empty string passes.
bool utf8_valid(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length: 0xE5 >> 4 is 14, so three bytes. 0x80 fits no
    // case and gives 0, which is rejected below.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

// NotFound becomes an error rather than false, so the page can show a reason. RequiresApproval
// counts as not enabled.
base::Result<bool> is_enabled(fw::App& app) {
  const int status = fw::desktop(app).login_items().status();
  if (status == static_cast<int>(fw::LoginItemStatus::NotFound)) return base::err(std::string(NOT_FOUND));
  return status == static_cast<int>(fw::LoginItemStatus::Enabled);
}

// Reads the status, changes the item only where needed, then reads the status again, because
// success means that the system reports the wanted state.
base::Result<bool> set_enabled(fw::App& app, bool enabled) {
  auto& items = fw::desktop(app).login_items();
  const int before = items.status();
  const int on = static_cast<int>(fw::LoginItemStatus::Enabled);
  const int approval = static_cast<int>(fw::LoginItemStatus::RequiresApproval);
  base::Status changed;
  if (enabled) {
    if (before == on) return is_enabled(app);
    if (before == approval) {
      items.open_settings();
      return base::err(std::string(NEEDS_APPROVAL));
    }
    changed = items.register_item();
  } else {
    // An item still waiting for approval is registered too, so switching off must withdraw it as
    // well.
    if (before != on && before != approval) return is_enabled(app);
    changed = items.unregister_item();
  }
  if (!changed) return base::err("系统未能更改开机自动启动：" + changed.error());
  // Registration can succeed and still leave the item waiting for the user's approval.
  if (enabled && items.status() == approval) {
    items.open_settings();
    return base::err(std::string(NEEDS_APPROVAL));
  }
  auto now = is_enabled(app);
  if (!now) return now;
  if (*now != enabled) return base::err(std::string("系统尚未应用开机自动启动设置，请重试"));
  return now;
}

// The argument alone is enough; otherwise the launch event must be "oapp" and carry a login or
// service item mark.
bool is_background_launch(const std::vector<std::string>& argv, const std::optional<fw::LaunchEvent>& event) {
  for (const auto& a : argv) {
    if (utf8_valid(a) && a == "--background") return true;
  }
  if (!event || event->event_id != fw::four_char_code("oapp")) return false;
  if (event->prop_data_enum &&
      (*event->prop_data_enum == fw::four_char_code("lgit") || *event->prop_data_enum == fw::four_char_code("svit"))) {
    return true;
  }
  return event->has_login_item_param || event->has_service_item_param;
}

bool is_background_launch() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  std::string arg;
  while (std::getline(in, arg, '\0')) argv.push_back(arg);
  // With no launch event, only the argument can make this true.
  return is_background_launch(argv, std::nullopt);
}

}  // namespace desktop_autostart

namespace desktop {

// The caller passes either a value or an error; the absent one becomes null. try_state lets this
// answer even without a DesktopState, with the tray reported as hidden.
Json preferences_answer_with(fw::App& app, std::optional<bool> autostart, std::optional<std::string> autostart_error) {
  Json out = Json::object();
  auto* state = app.try_state<DesktopState>();
  out["trayVisible"] = state ? state->tray_visible.load() : false;
  out["autostartEnabled"] = autostart ? Json(*autostart) : Json(nullptr);
  out["autostartError"] = autostart_error ? Json(*autostart_error) : Json(nullptr);
  out["platform"] = "macos";
  out["developerMode"] = false;
  return out;
}

Json preferences_answer(fw::App& app) {
  const bool tray = app.state<DesktopState>().tray_visible.load();
  auto enabled = desktop_autostart::is_enabled(app);
  Json out = enabled ? preferences_answer_with(app, *enabled, std::nullopt)
                     : preferences_answer_with(app, std::nullopt, enabled.error());
  // Reports the tray value read before the login item was queried, even if it changed meanwhile.
  out["trayVisible"] = tray;
  return out;
}

}  // namespace desktop

/*
 * Implements the shell commands as thin handlers that check the caller where required, act on
 * DesktopState or the platform, and turn the outcome into a JSON answer or an error text. Shared
 * fields are read and written under their own locks, and a setting that was applied but could not
 * be saved is rolled back. Handlers that need the main thread go through on_main_and_wait, which
 * also reports when that thread can no longer run the step.
 */
#include "shell/commands.h"

#include "framework/channel.h"
#include "shell/desktop.h"
#include "shell/notifications.h"

namespace desktop_commands {

namespace {

// Null means that nothing is set; an empty string stays an empty string.
Answer text_or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

Answer status_answer(const base::Status& st) {
  if (!st) return base::err(st.error());
  return Json(nullptr);
}

}  // namespace

Answer hide_quick_add(fw::App& app, std::optional<std::uint64_t> session) {
  desktop::hide_quick_add(app, session);
  return Json(nullptr);
}

Answer get_tray_shortcut(const desktop::DesktopState& state) {
  std::lock_guard lock(state.tray_shortcut_lock);
  // The JSON copy is built before the lock is released, so a concurrent change cannot tear the
  // text.
  return text_or_null(state.tray_shortcut);
}

Answer get_quick_add_shortcut(const desktop::DesktopState& state) {
  std::lock_guard lock(state.quick_add_shortcut_lock);
  return text_or_null(state.quick_add_shortcut);
}

// Differs from set_quick_add_shortcut only in the last argument, which tells apply_shortcut which
// of the two shortcuts to change.
Answer set_tray_shortcut(fw::App& app, const std::optional<std::string>& shortcut) {
  return status_answer(desktop::apply_shortcut(app, shortcut, true));
}

Answer set_quick_add_shortcut(fw::App& app, const std::optional<std::string>& shortcut) {
  return status_answer(desktop::apply_shortcut(app, shortcut, false));
}

Answer get_quick_add_session(fw::App& app) {
  auto g = desktop::get_quick_add_session(app);
  return g ? Json(*g) : Json(nullptr);
}

namespace {

// Far more than a line of quick add holds; a longer text is no draft of one.
constexpr std::size_t MAX_QUICK_ADD_DRAFT_BYTES = 16 * 1024;

// The quick-add page of the application's own, in its own panel.
base::Status require_quick_add_caller(fw::App& app, const fw::Window& window) {
  // Two separate conditions: the main window may pass the caller check and is still refused here
  // for its label.
  if (auto st = desktop::require_trusted_caller(app, window); !st) return st;
  if (window.label() != desktop::QUICK_ADD_LABEL) return base::err(std::string("草稿仅由快速添加窗口保存"));
  return {};
}

}  // namespace

// The draft in the quick-add line as it is typed: a page whose web process ends takes it
// along, and the page that follows reads it back. An empty draft leaves nothing.
Answer set_quick_add_draft(fw::App& app, const fw::Window& window, const std::optional<std::string>& owner_id,
                           const std::string& draft) {
  if (auto st = require_quick_add_caller(app, window); !st) return base::err(st.error());
  auto& state = app.state<desktop::DesktopState>();
  std::lock_guard lock(state.quick_add_draft_lock);
  // Counts bytes, not characters: 16384 bytes are accepted, 16385 are refused.
  if (draft.size() > MAX_QUICK_ADD_DRAFT_BYTES) {
    // An older, shorter draft must not come back in its place.
    state.quick_add_draft.reset();
    return base::err(std::string("快速添加草稿过长"));
  }
  if (draft.empty()) {
    state.quick_add_draft.reset();
  } else {
    // Owner and text are replaced together, so a draft is never paired with the owner of an
    // earlier one.
    state.quick_add_draft = desktop::QuickAddDraft{owner_id, draft};
  }
  return Json(nullptr);
}

// Reading leaves the draft in place, so a page that is loaded again gets the same answer until
// set_quick_add_draft replaces or clears it.
Answer get_quick_add_draft(fw::App& app, const fw::Window& window) {
  if (auto st = require_quick_add_caller(app, window); !st) return base::err(st.error());
  auto& state = app.state<desktop::DesktopState>();
  std::lock_guard lock(state.quick_add_draft_lock);
  if (!state.quick_add_draft) return Json(nullptr);
  Json out = Json::object();
  out["ownerId"] = state.quick_add_draft->owner_id ? Json(*state.quick_add_draft->owner_id) : Json(nullptr);
  out["draft"] = state.quick_add_draft->text;
  return out;
}

// The page's declaration that it can receive settings requests. It returns the tab that
// open_settings kept in the meantime, or null if there is none.
Answer settings_ready(fw::App& app, const fw::Window& window) {
  if (auto st = desktop::require_trusted_caller(app, window); !st) return base::err(st.error());
  if (window.label() != desktop::MAIN_LABEL) return base::err(std::string("设置仅由主窗口接收"));
  auto& state = app.state<desktop::DesktopState>();
  std::optional<std::string> tab;
  {
    // Setting the flag and taking the tab must happen under one lock, the one open_settings holds.
    // A concurrent request for "about" then either stored its tab before this and is returned
    // here, or finds the flag set. With separate steps it could be stored just after the take and
    // stay there.
    std::lock_guard lock(state.pending_settings_tab_lock);
    state.settings_ready.exchange(true);
    tab = std::exchange(state.pending_settings_tab, std::nullopt);
  }
  if (!tab) return Json(nullptr);
  Json out = Json::object();
  out["tab"] = *tab;
  return out;
}

Answer get_preferences(fw::App& app, const fw::Window& window) {
  if (auto st = desktop::require_trusted_caller(app, window); !st) return base::err(st.error());
  return desktop::preferences_answer(app);
}

// Applies the change to the platform first, then to the flag, then to the saved settings. If
// saving fails, the icon and the flag go back to the previous value and the save error is
// returned.
Answer set_tray_visible(fw::App& app, const fw::Window& window, bool visible) {
  if (auto st = desktop::require_trusted_caller(app, window); !st) return base::err(st.error());
  auto& state = app.state<desktop::DesktopState>();
  // Held to the end, so that another holder cannot slip between loading, saving and rolling back.
  std::lock_guard prefs(state.preferences_lock);
  const bool previous = state.tray_visible.load();
  auto& platform = fw::desktop(app);
  if (!platform.has_tray(desktop::TRAY_ID)) return base::err(std::string("菜单栏图标尚未初始化"));
  if (auto st = platform.set_tray_visible(desktop::TRAY_ID, visible); !st) return base::err(st.error());
  state.tray_visible.exchange(visible);
  // Loads the whole settings record and changes one field, so that saving keeps the other
  // preferences.
  auto settings = desktop::load_settings(app);
  settings.tray_visible = visible;
  auto saved = desktop::save_settings(app, settings);
  if (saved) return desktop::preferences_answer(app);
  // If the icon cannot be restored, the flag keeps the new value, which is what the platform last
  // accepted, and the error carries both failures.
  if (auto back = platform.set_tray_visible(desktop::TRAY_ID, previous); !back) {
    return base::err(saved.error() + "；恢复菜单栏状态也失败：" + back.error());
  }
  state.tray_visible.exchange(previous);
  return base::err(saved.error());
}

Answer set_autostart(fw::App& app, const fw::Window& window, bool enabled) {
  if (auto st = desktop::require_trusted_caller(app, window); !st) return base::err(st.error());
  auto now = desktop_autostart::set_enabled(app, enabled);
  if (!now) return base::err(now.error());
  // Uses the state that set_enabled has just confirmed instead of querying the login item again.
  return desktop::preferences_answer_with(app, *now, std::nullopt);
}

Answer get_app_offline(fw::App& app, const fw::Window& window) {
  if (auto st = desktop::require_trusted_caller(app, window); !st) return base::err(st.error());
  Json out = Json::object();
  out["enabled"] = false;
  out["available"] = false;
  return out;
}

// The requested value is ignored: a caller that passes the check always gets the refusal code.
Answer set_app_offline(fw::App& app, const fw::Window& window, bool) {
  if (auto st = desktop::require_trusted_caller(app, window); !st) return base::err(st.error());
  return base::err(std::string("DESKTOP_DEVELOPER_MODE_REQUIRED"));
}

Answer get_environment(fw::App& app, const fw::Window& window) {
  if (auto st = desktop::require_trusted_caller(app, window); !st) return base::err(st.error());
  return desktop::current_environment(app).snapshot(false).to_json();
}

namespace {

// Runs a main-thread step from a task and waits for it.
template <class F>
auto on_main_and_wait(fw::App& app, F&& f) -> std::optional<decltype(f())> {
  // Already on the main thread, the step runs directly instead of waiting for a loop that this
  // very call is holding up.
  if (app.loop().is_main_thread()) return f();
  std::optional<decltype(f())> out;
  // The outer optional tells whether the step ran at all; the step's own failure is inside it.
  // Capturing by reference relies on the wait, since f and out live in this frame.
  if (!app.loop().post_and_wait([&] { out.emplace(f()); })) return std::nullopt;
  return out;
}

}  // namespace

// Both text arguments are ignored. The caller check runs on the main thread, and a caller that
// passes it gets the fixed refusal.
Answer set_environment(fw::App& app, const fw::Window& window, const std::string&, const std::string&) {
  auto checked = on_main_and_wait(app, [&] { return desktop::require_trusted_caller(app, window); });
  if (!checked) return base::err(std::string("the main thread is gone"));
  if (!*checked) return base::err(checked->error());
  return base::err(std::string(desktop::ENVIRONMENT_REFUSAL));
}

Answer open_developer_settings(fw::App& app, const fw::Window& window) {
  auto checked = on_main_and_wait(app, [&] { return desktop::require_trusted_caller(app, window); });
  if (!checked) return base::err(std::string("the main thread is gone"));
  if (!*checked) return base::err(checked->error());
  auto st = desktop::open_developer_settings(app);
  if (!st) return base::err(st.error());
  return Json(nullptr);
}

Answer record_boot(fw::App&, const fw::Window&, const Json&) {
  return base::err(std::string("BOOT_DIAGNOSTICS_UNAVAILABLE"));
}

Answer record_input_focus(fw::App&, const fw::Window&, const std::string&, const std::string&) {
  return base::err(std::string("Input diagnostics are only available in the development main window"));
}

// Reports whether the main window's cookie store holds the session cookie, along with its secure
// flag and expiry, but not its value. Failures go into storeError rather than becoming a command
// error, so the page gets the same four keys on every path.
Answer session_cookie_diagnostics(fw::App& app) {
  using Cookies = base::Result<std::vector<fw::Cookie>>;
  auto [tx, rx] = fw::make_channel<Cookies>(1);
  auto started = on_main_and_wait(app, [&, tx = std::move(tx)]() mutable {
    auto main = app.get_window(desktop::MAIN_LABEL);
    if (!main) return false;
    // The cookie callback may run after this step has returned, so it shares ownership of the
    // sender.
    auto sender = std::make_shared<fw::Sender<Cookies>>(std::move(tx));
    main->webview().cookies().get_all([sender](Cookies cookies) { sender->try_send(std::move(cookies)); });
    return true;
  });
  Json out = Json::object();
  out["present"] = false;
  out["secure"] = nullptr;
  out["expiresAt"] = nullptr;
  out["storeError"] = nullptr;
  // Two cases share this answer: the main thread did not run the step, or there was no main
  // window. No callback was registered, so waiting on the channel would be pointless.
  if (!started || !*started) {
    out["storeError"] = "main webview unavailable";
    return out;
  }
  std::optional<Cookies> got;
  if (rx.recv(got) != fw::RecvStatus::value || !got) {
    out["storeError"] = "DESKTOP_COOKIE_READ_FAILED";
    return out;
  }
  // Here the channel did deliver, but what it delivered is the cookie store's own error.
  if (!*got) {
    out["storeError"] = got->error();
    return out;
  }
  for (const auto& c : **got) {
    // The first matching cookie decides; later matches are not looked at.
    if (!desktop::is_tamblor_session_cookie(c)) continue;
    out["present"] = true;
    out["secure"] = c.secure.value_or(false);
    // For any other kind of expiry expiresAt stays null, although present is true.
    if (c.expiry == fw::CookieExpiry::at) out["expiresAt"] = desktop::cookie_expiry_text(c.expires_unix);
    break;
  }
  return out;
}

Answer send_notification(fw::App& app, const fw::Window& window, const std::string& id, const std::string& title,
                         const std::string& body, const std::optional<std::string>& thing_id) {
  return desktop_notifications::send_notification(app, window, id, title, body, thing_id);
}
Answer notification_permission(fw::App& app) { return desktop_notifications::notification_permission(app); }
Answer request_notification_permission(fw::App& app) {
  return desktop_notifications::request_notification_permission(app);
}
Answer open_notification_settings(fw::App& app) { return desktop_notifications::open_notification_settings(app); }
Answer notification_ready(fw::App& app, const fw::Window& window) {
  return desktop_notifications::notification_ready(app, window);
}
Answer notification_acknowledge(fw::App& app, const fw::Window& window, std::uint64_t token) {
  return desktop_notifications::notification_acknowledge(app, window, token);
}

}  // namespace desktop_commands

namespace desktop {

// Refuses unconditionally, so the command above passes on the same text that set_environment
// gives.
base::Status open_developer_settings(fw::App&) { return base::err(std::string(ENVIRONMENT_REFUSAL)); }

}  // namespace desktop

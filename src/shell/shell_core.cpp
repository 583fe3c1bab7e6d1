// The shell's state, the service's base URL, the settings commands' caller check and the
// navigation handlers of the business windows.
#include <iostream>

#include "config/build_settings.h"
#include "shell/desktop.h"
#include "shell/navigation.h"
#include "shell/startup_gates.h"

namespace desktop {

// Hands out a copy, so callers keep no reference into state guarded by the lock. Before
// initialize_preferences has run, or without a shell state, it answers the default.
desktop_environment::EnvironmentConfig current_environment(const fw::App& app) {
  if (auto* state = app.try_state<DesktopState>()) {
    std::lock_guard lock(state->environment_lock);
    if (state->environment) return *state->environment;
  }
  return desktop_environment::EnvironmentConfig::default_for(false);
}

std::string current_base_url(const fw::App& app) { return current_environment(app).snapshot(false).effectiveUrl; }

void initialize_preferences(fw::App& app) {
  auto& state = app.state<DesktopState>();
  std::lock_guard lock(state.environment_lock);
  state.environment = desktop_environment::EnvironmentConfig::default_for(false);
}

// Judges the page the window shows at this moment. An address that does not parse is refused like
// a foreign one, while a failure to read it is passed on as its own error.
base::Status require_trusted_caller(const fw::App&, const fw::Window& window) {
  auto url = window.webview().url();
  if (!url) return base::err(std::move(url).error());
  auto parsed = base::Url::parse(*url);
  if (parsed && navigation::is_allowed_navigation(*parsed)) return {};
  return base::err(std::string(UNTRUSTED_CALLER));
}

std::optional<base::Url> safe_window_url(const fw::Window& window) {
  auto url = window.webview().url();
  if (!url || url->empty()) return std::nullopt;
  auto parsed = base::Url::parse(*url);
  if (!parsed) return std::nullopt;
  return *parsed;
}

void open_externally(fw::App& app, const std::string& url) {
  auto parsed = base::Url::parse(url);
  if (!parsed) {
    std::cerr << "拒绝交给系统打开: 无法解析的链接\n";
    return;
  }
  const auto& scheme = parsed->scheme();
  // The link comes from a page, and other schemes could start arbitrary programs or open local
  // files.
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    std::cerr << "拒绝交给系统打开: 不支持的链接协议 " << scheme << "\n";
    return;
  }
  (void)app.opener().open_url(parsed->href());
}

// True lets the web view load the address. False cancels the load, and the link goes to the system
// instead if its scheme is accepted there.
std::function<bool(const std::string&)> business_navigation_handler(fw::App app, bool main_window) {
  return [app, main_window](const std::string& url) mutable {
    if (startup_gates(app).navigation_allowed(app, url)) {
      if (main_window) {
        // The page that set the flag is about to be replaced.
        if (auto* state = app.try_state<DesktopState>()) state->settings_ready.exchange(false);
      }
      return true;
    }
    open_externally(app, url);
    return false;
  };
}

std::function<void(const std::string&)> new_window_handler(fw::App app) {
  // The navigation gate is not asked here: even a link to the service itself leaves the
  // application.
  return [app](const std::string& url) mutable { open_externally(app, url); };
}

}  // namespace desktop

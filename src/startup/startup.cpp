#include "startup/startup.h"

#include <chrono>
#include <iostream>
#include <string_view>

#include "config/origins.h"
#include "base/url.h"
#include "shell/desktop.h"
#include "shell/navigation.h"
#include "shell/startup_gates.h"

namespace desktop_startup {

namespace {

DesktopStartupState& state(const fw::App& app) { return app.state<DesktopStartupState>(); }

// The URL parses and has exactly this scheme and host (port, path and the rest unchecked).
bool has_scheme_and_host(std::string_view url, std::string_view scheme, std::string_view host) {
  auto parsed = base::Url::parse(url);
  return parsed && parsed->scheme() == scheme && parsed->has_host() && parsed->host() == host;
}

bool is_local_bundle_url(std::string_view url) {
  return has_scheme_and_host(url, config::LOCAL_BUNDLE_SCHEME, "localhost");
}

// The URL parses and its origin is `origin`.
bool has_origin(std::string_view url, std::string_view origin) {
  auto parsed = base::Url::parse(url);
  return parsed && parsed->origin() == origin;
}

bool exists(const fw::App& app, std::string_view label) { return app.get_window(label).has_value(); }

void bring_forward(fw::Window w) {
  (void)w.show();
  (void)w.set_focus();
}

class PlanGates final : public desktop::StartupGates {
 public:
  bool allow_business(fw::App& app, const std::string& label) const override {
    return desktop_startup::allow_business(app, label);
  }
  base::Result<std::string> business_url(fw::App& app, const std::string& label,
                                         const std::string& path) const override {
    return desktop_startup::business_url(app, label, path);
  }
  base::Result<std::string> business_location(const fw::App& app, const std::string& path) const override {
    return desktop_startup::business_location(app, path);
  }
  bool navigation_allowed(const fw::App& app, const std::string& url) const override {
    return desktop_startup::navigation_allowed(app, url);
  }
  bool local_mode(const fw::App& app) const override {
    const Mode mode = current_mode(app);
    return mode == Mode::LocalQualified || mode == Mode::LocalLocked;
  }
};

}  // namespace

void install_gates(desktop::DesktopState& shell) {
  static const PlanGates gates;
  shell.startup_gates = &gates;
}

Mode current_mode(const fw::App& app) {
  auto& s = state(app);
  std::lock_guard lock(s.mode_lock);
  return s.mode;
}

void set_mode(const fw::App& app, Mode mode) {
  auto& s = state(app);
  std::lock_guard lock(s.mode_lock);
  s.mode = mode;
}

base::Status show_control(fw::App& app) {
  if (exists(app, CONTROL_LABEL)) return {};
  fw::WindowConfig w;
  w.label = CONTROL_LABEL;
  w.url = CONTROL_URL;
  w.title = "Tamblor";
  w.width = 560;
  w.height = 360;
  w.center = true;
  w.on_navigation = [](const std::string& url) {
    return has_scheme_and_host(url, config::MIGRATION_SCHEME, "localhost");
  };
  w.on_new_window = [](const std::string&) {};
  auto built = app.build_window(std::move(w));
  if (!built) return base::err(std::move(built).error());
  return {};
}

base::Status start_source(fw::App& app) {
  if (exists(app, SOURCE_LABEL)) return {};
  {
    auto& s = state(app);
    std::lock_guard lock(s.progress_lock);
    s.progress.source = true;
  }
  std::string origin = desktop::current_base_url(app);
  fw::WindowConfig w;
  w.label = SOURCE_LABEL;
  w.url = origin + "/desktop-migration";
  w.title = "Tamblor";
  w.visible = false;
  w.focus = false;
  w.on_navigation = [origin](const std::string& url) { return has_origin(url, origin); };
  w.on_new_window = [](const std::string&) {};
  auto built = app.build_window(std::move(w));
  if (!built) return base::err(std::move(built).error());
  return {};
}

base::Status initialize(fw::App& app, bool /*background*/) {
  // No migration run can have begun: this build keeps no migration store, so the plan is
  // always the first one, which prepares the local copy while the user waits.
  if (auto s = show_control(app); !s) return s;
  return start_source(app);
}

bool allow_business(fw::App& app, const std::string& label) {
  const Mode mode = current_mode(app);
  const bool business = label == "main" || label == "quick-add" || label == "tray";
  if (business && (mode == Mode::LegacyRemote || mode == Mode::LocalQualified)) return true;
  if (mode == Mode::LocalLocked && label == "main") return true;
  if (auto control = app.get_window(CONTROL_LABEL)) {
    bring_forward(*control);
  } else if (auto target = app.get_window(TARGET_LABEL)) {
    bring_forward(*target);
  } else if (mode == Mode::Undecided) {
    if (auto s = initialize(app, false); !s) std::cerr << "恢复迁移窗口失败: " << s.error() << "\n";
  } else if (mode == Mode::LocalLocked) {
    if (auto main = app.get_window("main")) bring_forward(*main);
  }
  return false;
}

base::Result<std::string> business_location(const fw::App& app, const std::string& path) {
  if (path.empty() || path.front() != '/') return base::err(std::string("DESKTOP_URL_INVALID"));
  if (current_mode(app) == Mode::LegacyRemote) return desktop::current_base_url(app) + path;
  return std::string(config::LOCAL_BUNDLE_ORIGIN) + path;
}

base::Result<std::string> business_url(fw::App& app, const std::string& label, const std::string& path) {
  if (!allow_business(app, label)) return base::err(std::string("DESKTOP_STARTUP_PENDING"));
  if (label == "main" && current_mode(app) == Mode::LegacyRemote) return std::string(START_PAGE_URL);
  return business_location(app, path);
}

bool navigation_allowed(const fw::App& app, const std::string& url) {
  switch (current_mode(app)) {
    case Mode::LocalQualified:
    case Mode::LocalLocked: return is_local_bundle_url(url);
    case Mode::LegacyRemote: {
      auto parsed = base::Url::parse(url);
      return parsed && navigation::is_allowed_navigation(*parsed);
    }
    case Mode::Undecided: return false;
  }
  return false;
}

bool source_enabled(const fw::App& app) {
  bool source = false;
  {
    auto& s = state(app);
    std::lock_guard lock(s.progress_lock);
    source = s.progress.source;
  }
  return source && current_mode(app) == Mode::Undecided;
}

base::Status control_allowed(const fw::Window& window) {
  const std::string denied = "DESKTOP_CALLER_DENIED";
  if (window.label() != CONTROL_LABEL) return base::err(denied);
  auto url = window.webview().url();
  if (!url || *url != CONTROL_URL) return base::err(denied);
  return {};
}

base::Result<base::json::Json> migration_status(const fw::App& app, const fw::Window& window) {
  if (auto s = control_allowed(window); !s) return base::err(s.error());
  auto& s = state(app);
  std::string message;
  std::chrono::steady_clock::time_point changed;
  bool source = false;
  {
    std::lock_guard lock(s.progress_lock);
    message = s.progress.text;
    changed = s.progress.changed_at;
    source = s.progress.source;
  }
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(s.clock->steady_now() - changed);
  base::json::Json out = base::json::Json::object();
  out["message"] = message;
  out["stalled"] = idle.count() >= 20;
  out["canContinue"] = source && current_mode(app) == Mode::Undecided;
  return out;
}

base::Status continue_legacy(fw::App& app, fw::Window& caller) {
  if (auto s = control_allowed(caller); !s) return s;
  if (!source_enabled(app)) return base::err(std::string("MIGRATION_LEGACY_FALLBACK_DENIED"));
  set_mode(app, Mode::LegacyRemote);
  if (auto s = desktop_migration::abandon_source_snapshot(app); !s) {
    set_mode(app, Mode::Undecided);
    return s;
  }
  if (auto source = app.get_window(SOURCE_LABEL)) {
    if (auto s = source->destroy(); !s) return s;
  }
  if (auto s = caller.destroy(); !s) return s;
  desktop::show_or_rebuild_main_window(app);
  return {};
}

}  // namespace desktop_startup

namespace desktop_migration {

base::Result<std::filesystem::path> storage_root(const fw::App& app) {
  auto data = app.data_dir();
  if (!data) return base::err(std::string("MIGRATION_STORAGE_UNAVAILABLE"));
  return *data / "desktop-offline";
}

base::Status abandon_source_snapshot(fw::App& app) {
  auto root = storage_root(app);
  // Without a data folder there is no pending run to drop.
  if (!root) return {};
  std::error_code ec;
  if (std::filesystem::exists(*root / "activated.json", ec)) {
    return base::err(std::string("MIGRATION_LEGACY_FALLBACK_DENIED"));
  }
  const auto pending = *root / "pending.json";
  if (std::filesystem::exists(pending, ec) && !std::filesystem::remove(pending, ec)) {
    return base::err(std::string("MIGRATION_WRITE_FAILED"));
  }
  auto& state = app.state<DesktopMigrationState>();
  std::lock_guard lock(state.cache_lock);
  state.cached.reset();
  return {};
}

}  // namespace desktop_migration

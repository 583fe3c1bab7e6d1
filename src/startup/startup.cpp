/*
 * Carries out the start-up plan: opens the windows this launch needs and keeps the Mode that
 * decides whether business pages may open and where they load from. initialize leaves the mode
 * alone for an export, import or verification, and otherwise sets a local mode before it builds
 * the main window. The shell asks its questions through PlanGates, which answers from that mode.
 * Commands from the migration windows check their caller first, then report, restart the
 * application or, in continue_legacy, switch the running one to the remote pages. Mode and
 * progress are shared state, each under its own lock.
 */
#include "startup/startup.h"

#include <chrono>
#include <iostream>
#include <string_view>

#include "base/url.h"
#include "config/origins.h"
#include "shell/desktop.h"
#include "shell/navigation.h"
#include "shell/startup_gates.h"
#include "startup/fail.h"
#include "startup/migration.h"
#include "startup/source_probe_js.h"

namespace desktop_startup {

namespace {

constexpr const char* MIGRATION_TITLE = "Tamblor 升级准备";
constexpr const char* UNREADY_PREFIX = "暂时无法准备离线入口：";

DesktopStartupState& state(const fw::App& app) { return app.state<DesktopStartupState>(); }

// The URL parses and has exactly this scheme and host (port, path and the rest unchecked).
bool has_scheme_and_host(std::string_view url, std::string_view scheme, std::string_view host) {
  auto parsed = base::Url::parse(url);
  return parsed && parsed->scheme() == scheme && parsed->has_host() && parsed->host() == host;
}

bool is_local_bundle_url(std::string_view url) {
  return has_scheme_and_host(url, config::LOCAL_BUNDLE_SCHEME, "localhost");
}

bool exists(const fw::App& app, std::string_view label) { return app.get_window(label).has_value(); }

void bring_forward(fw::Window w) {
  (void)w.show();
  (void)w.set_focus();
}

void set_source_flag(const fw::App& app, bool on) {
  auto& s = state(app);
  std::lock_guard lock(s.progress_lock);
  s.progress.source = on;
}

// The way back from an import or a verification that keeps failing: when the user closes the
// target window, the control window comes up with the remote application offered, as in the
// export launch. Continuing drops the run record only (the staged files stay, and the remote
// data was never touched); retrying starts the same step again.
void offer_way_back(fw::App& app) {
  // Runs after the close, so things may have moved on: once a mode is chosen, or with the control
  // window already up, there is nothing to offer.
  if (mode(app) != Mode::Undecided || exists(app, CONTROL_LABEL)) return;
  {
    // Filled in before the window appears, so its first status already has canContinue set. The
    // block ends the lock before show_control builds a window.
    auto& s = state(app);
    std::lock_guard lock(s.progress_lock);
    s.progress.source = true;
    s.progress.text = SOURCE_FAILED_TEXT;
    s.progress.changed_at = s.clock->steady_now();
  }
  if (auto shown = show_control(app); !shown) std::cerr << "恢复迁移窗口失败: " << shown.error() << "\n";
}

base::Status build_target(fw::App& app) {
  const std::string address = std::string(config::LOCAL_BUNDLE_ORIGIN) + TARGET_PATH;
  fw::WindowConfig w;
  w.label = TARGET_LABEL;
  w.url = address;
  w.title = MIGRATION_TITLE;
  w.width = 560;
  w.height = 360;
  w.on_navigation = [address](const std::string& url) { return url == address; };
  w.on_new_window = [](const std::string&) {};
  w.on_window_event = [](fw::Window& window, fw::WindowEvent& event) {
    // If the close was already prevented the window stays, and no way back is due.
    if (event.kind != fw::WindowEventKind::CloseRequested || event.close_prevented()) return;
    // The posted task keeps its own copy of the app, because `window` may not outlive this event.
    fw::App app = window.app();
    // After the window has gone, from the event loop.
    app.loop().post([app]() mutable { offer_way_back(app); });
  };
  auto built = app.build_window(std::move(w));
  if (!built) return base::err(std::move(built).error());
  return {};
}

class PlanGates final : public desktop::StartupGates {
 public:
  bool allow_business(fw::App& app, const std::string& label) const override {
    // The qualified name matters: a plain allow_business would find this member first and call
    // itself without end. The same holds for the forwards below.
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
  // Open and local are separate questions: LocalLocked is local but not open, LegacyRemote is open
  // but not local, and Undecided is neither.
  bool business_open(const fw::App& app) const override {
    const Mode m = mode(app);
    return m == Mode::LegacyRemote || m == Mode::LocalQualified;
  }
  bool local_mode(const fw::App& app) const override {
    const Mode m = mode(app);
    return m == Mode::LocalQualified || m == Mode::LocalLocked;
  }
};

void restart(const fw::App& app) {
  auto& s = state(app);
  if (s.restart)
    s.restart(app);
  else
    app.request_restart();
}

}  // namespace

void install_gates(desktop::DesktopState& shell) {
  // Static, because the shell is given only a pointer and the object must outlive it.
  static const PlanGates gates;
  shell.startup_gates = &gates;
}

Mode mode(const fw::App& app) {
  auto* s = app.try_state<DesktopStartupState>();
  // Without the state the answer is Undecided, for which business_open and navigation_allowed both
  // say no.
  if (!s) return Mode::Undecided;
  std::lock_guard lock(s->mode_lock);
  return s->mode;
}

Mode current_mode(const fw::App& app) { return mode(app); }

void set_mode(const fw::App& app, Mode m) {
  auto& s = state(app);
  std::lock_guard lock(s.mode_lock);
  s.mode = m;
}

void progress(const fw::App& app, const std::string& text) {
  auto& s = state(app);
  std::lock_guard lock(s.progress_lock);
  s.progress.text = text;
  // Renewed even when the text is the same, so repeated reports keep migration_status from calling
  // the run stalled.
  s.progress.changed_at = s.clock->steady_now();
}

bool source_enabled(const fw::App& app) {
  if (mode(app) != Mode::Undecided) return false;
  auto& s = state(app);
  std::lock_guard lock(s.progress_lock);
  return s.progress.source;
}

// Success when the window already exists, so it may be called again.
base::Status show_control(fw::App& app) {
  if (exists(app, CONTROL_LABEL)) return {};
  fw::WindowConfig w;
  w.label = CONTROL_LABEL;
  w.url = CONTROL_URL;
  w.title = MIGRATION_TITLE;
  w.width = 560;
  w.height = 360;
  w.resizable = false;
  w.on_navigation = [](const std::string& url) {
    return has_scheme_and_host(url, config::MIGRATION_SCHEME, "localhost");
  };
  w.on_new_window = [](const std::string&) {};
  auto built = app.build_window(std::move(w));
  if (!built) return base::err(std::move(built).error());
  return {};
}

// Returns no status: a failure becomes the progress text, which the control window can read
// through migration_status.
void start_source(fw::App& app) {
  if (exists(app, SOURCE_LABEL)) return;
  auto address = base::Url::parse(desktop::current_base_url(app) + "/desktop-migration");
  if (!address) {
    progress(app, std::string(UNREADY_PREFIX) + "DESKTOP_URL_INVALID");
    return;
  }
  // The window gets the parsed spelling, and on_navigation compares with that same string, so a
  // difference in spelling alone cannot block the first load.
  const std::string allowed = address->href();
  fw::WindowConfig w;
  w.label = SOURCE_LABEL;
  w.url = allowed;
  w.title = MIGRATION_TITLE;
  w.visible = false;
  w.focus = false;
  w.focusable = false;
  w.on_navigation = [allowed](const std::string& url) { return url == allowed; };
  w.on_new_window = [](const std::string&) {};
  if (auto built = app.build_window(std::move(w)); !built) progress(app, UNREADY_PREFIX + built.error());
}

void page_loaded(fw::Webview webview, const std::string& /*url*/, fw::PageLoadStage stage) {
  if (stage != fw::PageLoadStage::Finished || webview.label() != SOURCE_LABEL) return;
  (void)webview.eval(std::string(SOURCE_PROBE_JS));
}

base::Status initialize(fw::App& app, bool background) {
  auto plan = desktop_migration::startup_plan(app);
  // A plan that cannot be read counts as OpenLocked, so damaged or unreadable files lead to the
  // locked local window and not to a new export.
  const auto chosen = plan ? *plan : desktop_migration::StartupPlan::OpenLocked;
  using desktop_migration::StartupPlan;
  switch (chosen) {
    case StartupPlan::ExportSource: {
      // The flag comes before the control window, which reads it for canContinue, and that window
      // comes before the source, whose errors it shows.
      set_source_flag(app, true);
      if (auto s = show_control(app); !s) return s;
      start_source(app);
      return {};
    }
    case StartupPlan::ImportStaged:
    case StartupPlan::VerifyImport: {
      // No remote fallback is offered at first; offer_way_back turns the flag on if the user
      // closes the target window.
      set_source_flag(app, false);
      return build_target(app);
    }
    case StartupPlan::OpenLocal:
    case StartupPlan::OpenLocked: {
      // The mode must be set before the main window is built, since navigation_allowed refuses
      // every URL while it is Undecided.
      set_mode(app, chosen == StartupPlan::OpenLocal ? Mode::LocalQualified : Mode::LocalLocked);
      auto main = desktop::build_main_window(app);
      if (!main) return base::err(std::move(main).error());
      if (background) return {};
      if (auto s = main->show(); !s) return s;
      return main->set_focus();
    }
  }
  return {};
}

// A refusal also acts: it brings forward the window the user has to deal with, or runs initialize
// again when undecided with no control or target window left. Callers should not use it as a plain
// query.
bool allow_business(fw::App& app, const std::string& label) {
  const Mode m = mode(app);
  if (m == Mode::LegacyRemote || m == Mode::LocalQualified) return true;
  // Only LocalLocked gets past the mode test here, so it admits "main" and refuses other labels.
  if (m != Mode::Undecided && label == "main") return true;
  if (auto control = app.get_window(CONTROL_LABEL)) {
    bring_forward(*control);
  } else if (auto target = app.get_window(TARGET_LABEL)) {
    bring_forward(*target);
  } else if (mode(app) == Mode::Undecided) {
    if (auto s = initialize(app, false); !s) std::cerr << "恢复迁移窗口失败: " << s.error() << "\n";
  } else if (auto main = app.get_window("main")) {
    bring_forward(*main);
  }
  return false;
}

base::Result<std::string> business_location(const fw::App& app, const std::string& path) {
  const std::string base =
      mode(app) == Mode::LegacyRemote ? desktop::current_base_url(app) : std::string(config::LOCAL_BUNDLE_ORIGIN);
  auto parsed = base::Url::parse(base + path);
  if (!parsed) return fail("DESKTOP_URL_INVALID");
  return parsed->href();
}

base::Result<std::string> business_url(fw::App& app, const std::string& label, const std::string& path) {
  if (!allow_business(app, label)) return fail("DESKTOP_STARTUP_PENDING");
  // In remote mode the main window gets the start page whatever `path` was asked for.
  if (label == "main" && mode(app) == Mode::LegacyRemote) return std::string(START_PAGE_URL);
  return business_location(app, path);
}

bool navigation_allowed(const fw::App& app, const std::string& url) {
  switch (mode(app)) {
    case Mode::LocalQualified:
    case Mode::LocalLocked: return is_local_bundle_url(url);
    case Mode::LegacyRemote: {
      auto parsed = base::Url::parse(url);
      return parsed && navigation::is_allowed_navigation(*parsed);
    }
    // The migration windows do not rely on this answer; each is built with its own on_navigation
    // rule.
    case Mode::Undecided: return false;
  }
  return false;
}

base::Status control_allowed(const fw::Window& window) {
  auto url = window.webview().url();
  // Label and current address must both match exactly, so a control window that has moved to
  // another page loses its commands. An unreadable address is refused too.
  if (!url || window.label() != CONTROL_LABEL || *url != CONTROL_URL) return fail("DESKTOP_CALLER_DENIED");
  return {};
}

base::Result<base::json::Json> migration_status(const fw::App& app, const fw::Window& window) {
  if (auto s = control_allowed(window); !s) return base::err(s.error());
  auto& s = state(app);
  base::json::Json out = base::json::Json::object();
  std::lock_guard lock(s.progress_lock);
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(s.clock->steady_now() - s.progress.changed_at);
  out["message"] = s.progress.text;
  // The cast drops fractions: 19.9 seconds count as 19 and are not stalled, 20.0 are.
  out["stalled"] = idle.count() >= 20;
  // mode() takes mode_lock while progress_lock is held. Code that needs both must keep this order,
  // or two threads can deadlock.
  out["canContinue"] = s.progress.source && mode(app) == Mode::Undecided;
  return out;
}

base::Status continue_legacy(fw::App& app, fw::Window& caller) {
  if (auto s = control_allowed(caller); !s) return s;
  if (!source_enabled(app)) return fail("MIGRATION_LEGACY_FALLBACK_DENIED");
  // Set first, so that source_enabled turns false and a second continue or a retry is refused
  // while the snapshot is being dropped.
  set_mode(app, Mode::LegacyRemote);
  if (auto s = desktop_migration::abandon_source_snapshot(app); !s) {
    // Undone on failure, so the control window can offer both choices again.
    set_mode(app, Mode::Undecided);
    return s;
  }
  // The snapshot is gone by now, so a failed destroy returns its error but leaves the mode at
  // LegacyRemote.
  if (auto source = app.get_window(SOURCE_LABEL)) {
    if (auto s = source->destroy(); !s) return s;
  }
  if (auto s = caller.destroy(); !s) return s;
  desktop::show_or_rebuild_main_window(app);
  return {};
}

base::Status migration_retry(fw::App& app, fw::Window& caller) {
  if (auto s = control_allowed(caller); !s) return s;
  if (!source_enabled(app)) return fail("MIGRATION_RETRY_DENIED");
  restart(app);
  return {};
}

base::Status source_restart(fw::App& app, fw::Window& caller, const std::string& run_id) {
  if (auto s = desktop_migration::source_allowed(app, caller); !s) return base::err(s.error());
  auto run = desktop_migration::pending(app, run_id);
  if (!run) return base::err(run.error());
  // startup_plan turns this phase into ImportStaged at the next launch, so the restart moves the
  // run from export to import.
  if (run->phase != "staged") return fail("MIGRATION_PHASE_INVALID");
  restart(app);
  return {};
}

base::Status target_restart(fw::App& app, fw::Window& caller, const std::string& run_id) {
  if (auto s = desktop_migration::target_allowed(app, caller); !s) return s;
  auto run = desktop_migration::pending(app, run_id);
  if (!run) return base::err(run.error());
  // Both phases lead startup_plan to VerifyImport, unless a qualification file exists by then,
  // which it judges first.
  if (run->phase != "imported" && run->phase != "verified") return fail("MIGRATION_PHASE_INVALID");
  restart(app);
  return {};
}

// `failed` changes only the text; the mode and the source flag stay as they are.
base::Status source_progress(fw::App& app, fw::Window& caller, bool failed) {
  if (auto s = desktop_migration::source_allowed(app, caller); !s) return base::err(s.error());
  progress(app, failed ? SOURCE_FAILED_TEXT : "正在读取已有任务与文件…");
  return {};
}

}  // namespace desktop_startup

/*
 * Sets up the application's shell in a fixed order, then reacts to run events, later launches,
 * shortcuts and page loads. Set-up stops at the first failing status and returns it, so later
 * steps don't run. The handlers keep no state of their own and work from the app handle or web
 * view passed in.
 */
#include "core/events.h"

#include "config/origins.h"
#include "integrations/apple/app_intents.h"
#include "shell/desktop.h"
#include "shell/desktop_state.h"
#include "startup/startup.h"

namespace core {

base::Status setup_app(fw::App& app) {
  app_intents::APP.set(app);
  tamblor_app_intents_anchor();
  desktop::initialize_preferences(app);
  const bool background = desktop_autostart::is_background_launch();
  if (auto s = desktop_startup::initialize(app, background); !s) return s;
  if (auto s = desktop::setup_tray(app); !s) return s;
  if (auto s = desktop::setup_app_menu(app); !s) return s;
  desktop::register_saved_shortcut(app);
  return {};
}

void handle_run_event(fw::App& app, const fw::RunEvent& event) {
  switch (event.kind) {
    case fw::RunEventKind::ExitRequested:
      // The state pointer may be null; the exit request then marks nothing.
      if (auto* state = app.try_state<desktop::DesktopState>()) state->quitting.exchange(true);
      break;
    case fw::RunEventKind::Reopen: desktop::show_or_rebuild_main_window(app); break;
    default: break;
  }
}

void handle_second_instance(fw::App& app, const std::vector<std::string>& argv, const std::string& /*cwd*/) {
  for (const auto& arg : argv) {
    // One such argument anywhere in the list keeps the window as it is.
    if (arg == "--background") return;
  }
  desktop::show_or_rebuild_main_window(app);
}

void handle_shortcut_event(fw::App& app, const fw::Shortcut& shortcut, const fw::ShortcutEvent& event) {
  if (event.state != fw::ShortcutState::Pressed) return;
  desktop::handle_global_shortcut(app, shortcut);
}

bool reports_page_load(std::string_view label, std::string_view url) {
  if (label != "main") return false;
  // The serialised scheme is lower case; compare it byte for byte with the bundle's.
  const std::string_view scheme = config::LOCAL_BUNDLE_SCHEME;
  // The size test keeps the index in range, and the colon rules out a longer scheme that merely
  // starts the same way.
  return url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme && url[scheme.size()] == ':';
}

void handle_page_load(fw::Webview webview, const std::string& url, fw::PageLoadStage stage) {
  desktop_startup::page_loaded(webview, url, stage);
  // Comes before the filter below, so panels are prepared whatever the page's scheme.
  if (stage == fw::PageLoadStage::Finished && webview.label() == desktop::MAIN_LABEL) desktop::prepare_panels(webview.app());
  if (!reports_page_load(webview.label(), url)) return;
  fw::App app = webview.app();
  desktop_boot_diagnostics::page_load(app, stage);
}

}  // namespace core

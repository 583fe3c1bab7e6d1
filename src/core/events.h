// The application-level handlers that start-up installs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "framework/plugins.h"

namespace core {

// The setup hook: once, on the main thread, when the event loop is ready.
base::Status setup_app(fw::App& app);
// Every run event, on the main thread.
void handle_run_event(fw::App& app, const fw::RunEvent& event);
// A later launch handed over to this instance, on a worker of the task pool.
void handle_second_instance(fw::App& app, const std::vector<std::string>& argv, const std::string& cwd);
// Each press and release of a registered global shortcut, on the main thread.
void handle_shortcut_event(fw::App& app, const fw::Shortcut& shortcut, const fw::ShortcutEvent& event);
// Whether a page load is reported to the boot diagnostics: the web view "main" on a page of
// the bundle's scheme.
bool reports_page_load(std::string_view label, std::string_view url);
// Each page-load stage of every web view, on the main thread.
void handle_page_load(fw::Webview webview, const std::string& url, fw::PageLoadStage stage);

}  // namespace core

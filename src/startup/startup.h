// The start-up plan, in its least form: with no migration run begun (this build keeps no
// migration store yet), the plan opens the migration control window and the hidden
// migration source window; the main window opens once the control page continues with the
// remote web application.
#pragma once

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "framework/app.h"
#include "startup/states.h"

namespace desktop {
struct DesktopState;
}

namespace desktop_startup {

inline constexpr const char* CONTROL_LABEL = "offline-migration-control";
inline constexpr const char* SOURCE_LABEL = "offline-migration-source";
inline constexpr const char* TARGET_LABEL = "offline-migration-target";
inline constexpr const char* CONTROL_URL = "tamblor-migration://localhost/index.html";
inline constexpr const char* START_PAGE_URL = "tamblor-start://localhost/index.html";

// Gives the shell the plan's gates (allow_business, business_url, business_location,
// navigation_allowed, and whether the mode is local), before the application is built.
void install_gates(desktop::DesktopState& shell);

// Decides the plan and opens its windows. An error is the text of the window operation
// that failed.
base::Status initialize(fw::App& app, bool background);

// Builds, unless it exists, the migration control window.
base::Status show_control(fw::App& app);
// Builds, unless it exists, the hidden, unfocused migration source window.
base::Status start_source(fw::App& app);

Mode current_mode(const fw::App& app);
void set_mode(const fw::App& app, Mode mode);

// True in LegacyRemote and LocalQualified for every business window, in LocalLocked for
// "main" only. Before refusing it brings the migration windows forward (or runs the plan
// again as a foreground launch when none exists).
bool allow_business(fw::App& app, const std::string& label);
// The URL that a business window loads, or "DESKTOP_STARTUP_PENDING".
base::Result<std::string> business_url(fw::App& app, const std::string& label, const std::string& path);
// The base URL (LegacyRemote) or the bundle origin, followed by `path`.
base::Result<std::string> business_location(const fw::App& app, const std::string& path);
// The navigation filter of the business windows.
bool navigation_allowed(const fw::App& app, const std::string& url);
bool source_enabled(const fw::App& app);

// The caller gate of the migration control commands: window "offline-migration-control" at
// exactly tamblor-migration://localhost/index.html, else "DESKTOP_CALLER_DENIED".
base::Status control_allowed(const fw::Window& window);
// {message, stalled, canContinue} for the control page.
base::Result<base::json::Json> migration_status(const fw::App& app, const fw::Window& window);

// The control page's way out: leave the migration and open the remote web application.
base::Status continue_legacy(fw::App& app, fw::Window& caller);

}  // namespace desktop_startup

namespace desktop_migration {

// The application data folder joined with "desktop-offline", or "MIGRATION_STORAGE_UNAVAILABLE".
base::Result<std::filesystem::path> storage_root(const fw::App& app);
// Drops the pending run's record; refused once a migrated copy was activated.
base::Status abandon_source_snapshot(fw::App& app);

}  // namespace desktop_migration

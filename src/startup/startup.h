// The start-up plan's launch, its gates of the business windows, the migration control
// commands and restarts, and the identity's in-memory revocation (`desktop_startup`).
#pragma once

#include <cstdint>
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
inline constexpr const char* TARGET_PATH = "/migration-target.html";
inline constexpr const char* SOURCE_FAILED_TEXT = "暂时无法准备本机入口。请先登录并确认网络，或继续使用当前功能。";

// Gives the shell the plan's gates (allow_business, business_url, business_location,
// navigation_allowed, and whether the mode is local), before the application is built.
void install_gates(desktop::DesktopState& shell);

// ---- state (any thread)

// Undecided when the state is not registered.
Mode mode(const fw::App& app);
Mode current_mode(const fw::App& app);
void set_mode(const fw::App& app, Mode mode);
// Replaces the progress text and stamps it with the state's clock.
void progress(const fw::App& app, const std::string& text);
// The launch chose the export and the mode is still Undecided.
bool source_enabled(const fw::App& app);

// ---- launch and gates (main)

// Decides the plan and opens its windows. An error is the text of the window operation
// that failed.
base::Status initialize(fw::App& app, bool background);
// Builds, unless it exists, the migration control window.
base::Status show_control(fw::App& app);
// Builds, unless it exists, the hidden, unfocused migration source window; never fails the
// launch (a failure becomes the control page's progress text).
void start_source(fw::App& app);
// The page-load probe of the migration source window.
void page_loaded(fw::Webview webview, const std::string& url, fw::PageLoadStage stage);

bool allow_business(fw::App& app, const std::string& label);
base::Result<std::string> business_url(fw::App& app, const std::string& label, const std::string& path);
base::Result<std::string> business_location(const fw::App& app, const std::string& path);
bool navigation_allowed(const fw::App& app, const std::string& url);

// ---- the migration control page's commands (main)

base::Status control_allowed(const fw::Window& window);
base::Result<base::json::Json> migration_status(const fw::App& app, const fw::Window& window);
base::Status continue_legacy(fw::App& app, fw::Window& caller);
// The restarts answer only refusals: an accepted one ends the process.
base::Status migration_retry(fw::App& app, fw::Window& caller);
base::Status source_restart(fw::App& app, fw::Window& caller, const std::string& run_id);
base::Status target_restart(fw::App& app, fw::Window& caller, const std::string& run_id);
base::Status source_progress(fw::App& app, fw::Window& caller, bool failed);

// ---- the identity's revocation and flush barrier (any thread)

void identity_revoked(const fw::App& app);
bool flush_barrier_ready(const fw::App& app);
// Back to LocalQualified after a restore of the current epoch, or "DESKTOP_FLUSH_PENDING".
base::Status identity_restored(const fw::App& app);
base::Status acknowledge(FlushBarrier& barrier, std::uint64_t epoch, const std::string& label);

// ---- the local web application's commands (main)

base::Result<base::json::Json> desktop_identity_status(fw::App& app, fw::Window& window);
base::Status desktop_local_identity_flushed(fw::App& app, fw::Window& window, std::uint64_t epoch);
base::Result<base::json::Json> desktop_offline_bootstrap_v1(fw::App& app, fw::Window& window);

}  // namespace desktop_startup

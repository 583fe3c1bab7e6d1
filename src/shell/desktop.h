// The shell's operations that start-up, the application events and the start-up plan use.
// Until the shell lands, the tray, the application menu and the saved shortcuts are not
// set up (their set-up succeeds and does nothing); the main window is built from the
// configuration's template.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/app_context.h"
#include "framework/app.h"
#include "framework/plugins.h"
#include "shell/desktop_state.h"

namespace desktop {

void initialize_preferences(fw::App& app);
base::Status setup_tray(fw::App& app);
base::Status setup_app_menu(fw::App& app);
void register_saved_shortcut(fw::App& app);
// any thread: the work runs on the main thread.
void show_or_rebuild_main_window(fw::App app);
base::Result<fw::Window> build_main_window(fw::App& app);
void handle_global_shortcut(fw::App& app, const fw::Shortcut& shortcut);

// The service's base URL: always the production web origin.
std::string current_base_url(const fw::App& app);
// The preferences file, or nothing when the configuration folder cannot be resolved.
std::optional<std::filesystem::path> settings_path(const fw::App& app);

// The framework form of a window record of the configuration.
fw::WindowConfig to_window_config(const config::MainWindowTemplate& t);

struct SavedRect {
  double x = 0, y = 0, width = 0, height = 0;
};
// Where the main window goes: the saved position when one monitor's area holds the whole
// saved rectangle, else centred on the primary monitor.
void place_main_window(fw::Window& window, const std::optional<SavedRect>& saved, const std::vector<fw::Monitor>& monitors);

// The main window's init script for `version`.
std::string main_window_init_script(std::string_view version);

}  // namespace desktop

namespace desktop_autostart {
// True when any of the process's arguments is exactly "--background".
bool is_background_launch();
bool is_background_launch(const std::vector<std::string>& argv);
}  // namespace desktop_autostart

namespace desktop_boot_diagnostics {
void page_load(fw::App& app, fw::PageLoadStage stage);
}  // namespace desktop_boot_diagnostics

namespace desktop_notifications {
// Registers NotificationState. Never fails.
base::Status setup(fw::App& app);
}  // namespace desktop_notifications

// The preferences file "desktop-settings.json" in the configuration folder: the record, its
// exact text form, the strict reader and the atomic writer. Nothing of it stays in memory:
// every reader and writer loads the file anew.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"
#include "framework/app.h"
#include "shell/desktop_environment.h"

namespace desktop {

inline constexpr const char* SETTINGS_FILE_NAME = "desktop-settings.json";
// Where an unreadable preferences file is kept when a save replaces it.
inline constexpr const char* UNREADABLE_SUFFIX = ".unreadable";

struct MainWindowRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const MainWindowRect&) const = default;
};

struct DesktopSettings {
  bool tray_visible = true;
  bool app_offline = false;
  std::optional<desktop_environment::EnvironmentConfig> environment;
  std::optional<std::string> quick_add_shortcut;
  std::optional<std::string> tray_shortcut;
  std::optional<MainWindowRect> main_window;

  // The file text: pretty-printed, every key in order, no newline at the end.
  std::string to_json() const;
  // The strict reading of a file text.
  static base::Result<DesktopSettings> parse(std::string_view text);
  bool operator==(const DesktopSettings&) const = default;
};

// Numbers the writer's temporary files; the first save of a process gets 0.
extern std::atomic<std::uint64_t> SAVE_SETTINGS_WRITE_ID;

// The shortest text that reads back to the same double, whole numbers with ".0".
std::string format_settings_number(double value);

std::optional<std::filesystem::path> settings_path(const fw::App& app);
// Never fails: whatever goes wrong gives the default record.
DesktopSettings load_settings(const fw::App& app);
// Writes the whole record; fails with "无法定位配置目录", "创建配置目录失败: …" or "写入设置失败: …".
base::Status save_settings(const fw::App& app, const DesktopSettings& settings);

// The same over an explicit file system and path (the application's use the shell state's seams).
DesktopSettings load_settings_from(base::FileSystem& fs, const std::optional<std::filesystem::path>& path);
base::Status save_settings_to(base::FileSystem& fs, const std::optional<std::filesystem::path>& path,
                              const DesktopSettings& settings, long pid);

}  // namespace desktop

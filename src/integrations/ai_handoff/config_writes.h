// Every file the hand-off writes or deletes under the home folder goes through here:
// atomic replacement, timestamped backups that are never deleted, and roll-back of a
// batch's earlier writes, newest first, when one write fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/result.h"

namespace ai_handoff {

// One planned edit of one file.
struct ConfigChange {
  std::filesystem::path target;         // already passed through resolve_write_target
  std::optional<std::string> previous;  // the content when planned; absent: the file was new
  std::string contents;
};

// The UTC time as YYYYMMDD-HHMMSS; times before 1970 give 19700101-000000.
std::string change_stamp(std::chrono::system_clock::time_point now);

// The file a configuration path stands for: the link's canonical target when the path
// is a symbolic link that resolves, else the path itself. Never fails.
std::filesystem::path resolve_write_target(base::FileSystem& fs, const std::filesystem::path& path);

// The file's UTF-8 text, absent when nothing exists there, or "读取 {} 失败：{}".
base::Result<std::optional<std::string>> read_optional(base::FileSystem& fs, const std::filesystem::path& path);

// Replaces the file atomically, creating missing parent folders. Without a mode the
// existing file's permission bits carry over (0644 for a new file). A temporary file
// that may hold a secret is created exclusively, without following a link, with the
// mode set before any byte is written.
base::Status write_atomic(base::FileSystem& fs, const std::filesystem::path& path, std::string_view bytes,
                          std::optional<mode_t> mode = std::nullopt);

// Backs up and writes each change in order; on the first failure restores the changes
// already written, newest first, and answers that failure's text.
base::Status apply_config_changes(base::FileSystem& fs, const std::vector<ConfigChange>& changes,
                                  std::chrono::system_clock::time_point now);

// Deletes a file or link; nothing there is success.
base::Status remove_if_exists(base::FileSystem& fs, const std::filesystem::path& path);

}  // namespace ai_handoff

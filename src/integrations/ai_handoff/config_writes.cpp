/*
 * Reads, backs up, replaces and deletes configuration files through the FileSystem it is handed,
 * turning failures into user-facing text. A caller resolves links and reads the old content first,
 * then passes both as ConfigChange values to apply_config_changes, which runs back_up and
 * write_atomic for each one and undoes the earlier writes when a step fails. No state is kept
 * between calls, so the roll-back relies wholly on the previous content carried in each change.
 */
#include "integrations/ai_handoff/config_writes.h"

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/atomic_file.h"
#include "integrations/ai_handoff/text.h"

namespace ai_handoff {

// Works in whole seconds of UTC, so 90061 seconds after the epoch gives 19700102-010101. Two calls
// within one second give the same stamp, which back_up resolves with a counter.
std::string change_stamp(std::chrono::system_clock::time_point now) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds < 0) seconds = 0;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d-%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buffer;
}

std::filesystem::path resolve_write_target(base::FileSystem& fs, const std::filesystem::path& path) {
  // Uses lstat because stat would follow the link and never report one. Replacing the link's own
  // path would turn the link into a plain file and leave the file it points to unchanged.
  auto info = fs.lstat(path);
  if (!info.ok() || !info->exists || info->type != base::FileType::symlink) return path;
  // Resolving names changes nothing on disk, so it is not part of the fault seam.
  char* resolved = ::realpath(path.c_str(), nullptr);
  // A link that does not resolve, such as one whose target is gone, falls back to the path as
  // given.
  if (resolved == nullptr) return path;
  std::filesystem::path result(resolved);
  // With a null second argument realpath allocates the buffer, and the caller must free it.
  std::free(resolved);
  return result;
}

base::Result<std::optional<std::string>> read_optional(base::FileSystem& fs, const std::filesystem::path& path) {
  auto read = fs.read_file(path);
  if (!read.ok()) {
    // Only ENOENT means absent. Other errors are passed on, so that an unreadable file is not
    // mistaken for a new one and written without a backup.
    if (read.error().err_no == ENOENT) return std::optional<std::string>();
    return base::err("读取 " + text::display(path) + " 失败：" + read.error().message);
  }
  if (!text::is_valid_utf8(*read)) {
    return base::err("读取 " + text::display(path) + " 失败：" + "stream did not contain valid UTF-8");
  }
  return std::optional<std::string>(std::move(*read));
}

base::Status write_atomic(base::FileSystem& fs, const std::filesystem::path& path, std::string_view bytes,
                          std::optional<mode_t> mode) {
  // Refuses the root folder and also a bare relative name such as a.json, which has no parent part
  // to create or write in.
  if (!path.has_filename() || !path.has_parent_path() || path.parent_path() == path) {
    return base::err(text::display(path) + " 没有上级目录");
  }
  const auto parent = path.parent_path();
  if (auto made = fs.create_directories(parent, 0777); !made) {
    return base::err("创建 " + text::display(parent) + " 失败：" + made.error().message);
  }
  mode_t chosen = 0644;
  if (mode) {
    // Keeps the permission bits only, dropping the file type and the set-id and sticky bits. An
    // existing 0600 file therefore stays 0600 when no mode is given.
    chosen = *mode & 0777;
  } else if (auto info = fs.stat(path); info.ok() && info->exists) {
    chosen = info->mode & 0777;
  }
  base::AtomicWriteOptions options;
  options.mode = chosen;
  // A failed folder sync would come after the rename, when the file is already replaced;
  // reporting it as a failed write would leave a changed file outside the roll-back.
  options.sync_dir = false;
  if (auto written = base::write_file_atomic(fs, path, bytes, options); !written) {
    return base::err("写入 " + text::display(path) + " 失败：" + written.error().cause.message);
  }
  return {};
}

namespace {

base::Status back_up(base::FileSystem& fs, const std::filesystem::path& target, const std::string& stamp) {
  if (!target.has_filename()) return base::err(text::display(target) + " 不是文件");
  const std::string base_name = text::lossy(target.filename().native()) + ".tamblor-backup-" + stamp;
  const auto folder = target.parent_path();
  auto candidate = folder / base_name;
  // Tries the plain stamped name first, then the same name with -1, -2 and so on, so an earlier
  // backup is not overwritten.
  for (int counter = 1;; ++counter) {
    auto info = fs.stat(candidate);
    if (info.ok() && !info->exists) break;
    if (!info.ok() && info.error().err_no == ENOENT) break;
    if (counter == INT_MAX) return base::err("备份 " + text::display(target) + " 失败：" + "no free backup name");
    candidate = folder / (base_name + "-" + std::to_string(counter));
  }
  mode_t mode = 0644;
  // The copy gets the original's permission bits, so backing up a 0600 file does not make its
  // content readable to others.
  if (auto info = fs.stat(target); info.ok() && info->exists) mode = info->mode & 0777;
  if (auto copied = fs.copy_file(target, candidate, mode); !copied) {
    return base::err("备份 " + text::display(target) + " 失败：" + copied.error().message);
  }
  return {};
}

}  // namespace

base::Status apply_config_changes(base::FileSystem& fs, const std::vector<ConfigChange>& changes,
                                  std::chrono::system_clock::time_point now) {
  if (changes.empty()) return {};
  const std::string stamp = change_stamp(now);
  // Holds pointers into changes, which stay valid because the caller's vector is not altered
  // during the call.
  std::vector<const ConfigChange*> written;
  for (const auto& change : changes) {
    base::Status step;
    // An empty previous text is still present and gets a backup; only an absent one marks a new
    // file.
    if (change.previous) step = back_up(fs, change.target, stamp);
    if (step.ok()) step = write_atomic(fs, change.target, change.contents);
    if (!step.ok()) {
      // The failed change is not in written, so only completed ones are undone. Going backwards
      // matters when two changes share a target: the oldest content is put back last. Errors while
      // undoing are dropped in favour of the first failure, and backups stay on disk.
      for (auto it = written.rbegin(); it != written.rend(); ++it) {
        const ConfigChange& done = **it;
        if (done.previous) {
          (void)write_atomic(fs, done.target, *done.previous);
        } else {
          (void)fs.unlink(done.target);
        }
      }
      return step;
    }
    written.push_back(&change);
  }
  return {};
}

// Unlinking a symbolic link removes the link and leaves its target alone.
base::Status remove_if_exists(base::FileSystem& fs, const std::filesystem::path& path) {
  auto removed = fs.unlink(path);
  if (removed.ok() || removed.error().err_no == ENOENT) return {};
  return base::err("删除 " + text::display(path) + " 失败：" + removed.error().message);
}

}  // namespace ai_handoff

#include "base/atomic_file.h"

#include <fcntl.h>

#include <cerrno>

#include "base/random.h"

namespace base {

std::string_view atomic_step_name(AtomicStep step) {
  switch (step) {
    case AtomicStep::create_temp: return "create_temp";
    case AtomicStep::write: return "write";
    case AtomicStep::sync: return "sync";
    case AtomicStep::close: return "close";
    case AtomicStep::rename: return "rename";
    case AtomicStep::sync_dir: return "sync_dir";
  }
  return "?";
}

std::string AtomicWriteError::text() const { return std::string(atomic_step_name(step)) + ": " + cause.message; }

namespace {

Err<AtomicWriteError> step_failed(AtomicStep step, FsError cause) {
  return Err<AtomicWriteError>{AtomicWriteError{step, std::move(cause)}};
}

}  // namespace

Result<void, AtomicWriteError> write_file_atomic(FileSystem& fs, const std::filesystem::path& target,
                                                 std::string_view bytes, const AtomicWriteOptions& options) {
  const std::filesystem::path dir = target.parent_path();
  const std::string base_name = target.filename().string();

  // A unique name beside the target, so the rename never crosses file systems. A clash
  // with a leftover of an earlier crash is answered by trying another name.
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    auto suffix = random_hex_id();
    std::string id = suffix ? suffix->substr(0, 12) : std::to_string(attempt);
    temp = dir / ("." + base_name + ".tmp-" + id);
    auto opened = fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, options.mode);
    if (opened) {
      fd = *opened;
      break;
    }
    if (opened.error().err_no != EEXIST || attempt >= 8)
      return step_failed(AtomicStep::create_temp, std::move(opened).error());
  }

  auto abandon = [&](AtomicStep step, FsError cause, bool close_fd) {
    if (close_fd) (void)fs.close(fd);
    (void)fs.unlink(temp);
    return step_failed(step, std::move(cause));
  };

  // The umask may have narrowed the mode given at creation; set it exactly before any
  // byte lands in the file.
  if (auto st = fs.fchmod(fd, options.mode); !st) return abandon(AtomicStep::create_temp, std::move(st).error(), true);
  if (auto st = fs.write_all(fd, bytes); !st) return abandon(AtomicStep::write, std::move(st).error(), true);
  if (auto st = fs.fsync(fd); !st) return abandon(AtomicStep::sync, std::move(st).error(), true);
  if (auto st = fs.close(fd); !st) return abandon(AtomicStep::close, std::move(st).error(), false);
  if (auto st = fs.rename(temp, target); !st) return abandon(AtomicStep::rename, std::move(st).error(), false);
  if (options.sync_dir) {
    if (auto st = fs.fsync_dir(dir.empty() ? std::filesystem::path(".") : dir); !st)
      return step_failed(AtomicStep::sync_dir, std::move(st).error());
  }
  return {};
}

}  // namespace base

// The file-system seam. Product code touches files only through base::FileSystem so that
// tests can make any step fail (CI runs as root, where permission bits stop nothing).
// Every operation answers a Result whose error names the operation, the path, the errno
// and the system's text, so each caller can build its own user-facing message.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

enum class FsOp {
  open,
  close,
  write,
  read,
  pread,
  fsync,
  fchmod,
  ftruncate,
  read_file,
  rename,
  unlink,
  mkdir,
  create_directories,
  rmdir,
  remove_all,
  stat,
  lstat,
  list_dir,
  chmod,
  fsync_dir,
  copy_file,
  fstat,
  rename_noreplace,
  try_lock,
};

// "open", "fsync", ... as used in error texts.
std::string_view fs_op_name(FsOp op);

struct FsError {
  FsOp op = FsOp::open;
  std::filesystem::path path;
  int err_no = 0;
  std::string message;  // strerror(err_no)

  // "<op> <path>: <message>"
  std::string text() const;
};

FsError make_fs_error(FsOp op, const std::filesystem::path& path, int err_no);

template <class T>
using FsResult = Result<T, FsError>;
using FsStatus = Result<void, FsError>;

enum class FileType { none, regular, directory, symlink, other };

struct FileInfo {
  bool exists = false;  // false (and no error) when the path names nothing
  FileType type = FileType::none;
  mode_t mode = 0;  // permission bits only (07777)
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::uint32_t owner = 0;  // user id
};

struct DirEntry {
  std::string name;
  FileType type = FileType::none;  // as the directory reports it; `other` when unknown
};

// Open flags are the POSIX ones (O_RDONLY, O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW, ...);
// O_CLOEXEC is always added.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual FsResult<int> open(const std::filesystem::path& path, int flags, mode_t mode = 0) = 0;
  // The descriptor is released even when close reports an error.
  virtual FsStatus close(int fd) = 0;
  // Writes every byte, retrying short writes and EINTR.
  virtual FsStatus write_all(int fd, std::string_view bytes) = 0;
  // Reads up to max_bytes from the current position; empty at end of file.
  virtual FsResult<std::string> read(int fd, std::size_t max_bytes) = 0;
  // Reads up to length bytes at offset (fewer at end of file).
  virtual FsResult<std::string> pread(int fd, std::uint64_t offset, std::size_t length) = 0;
  virtual FsStatus fsync(int fd) = 0;
  virtual FsStatus fchmod(int fd, mode_t mode) = 0;
  virtual FsStatus ftruncate(int fd, std::uint64_t size) = 0;
  // What the open descriptor names (links are not followed: it is already open).
  virtual FsResult<FileInfo> fstat(int fd) = 0;
  // An exclusive lock on what the descriptor names (flock, without waiting): EWOULDBLOCK
  // while another open of it, in this process or another, holds one. It lasts until the
  // descriptor is closed, or the process ends.
  virtual FsStatus try_lock(int fd) = 0;

  // Whole file; refuses files larger than max_bytes with EFBIG.
  virtual FsResult<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes = UINT64_MAX) = 0;
  virtual FsStatus rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Gives `from` the name `to` only while `to` names nothing: EEXIST otherwise, and nothing
  // is replaced. Both are in one folder's file system.
  virtual FsStatus rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual FsStatus unlink(const std::filesystem::path& path) = 0;
  virtual FsStatus mkdir(const std::filesystem::path& path, mode_t mode = 0755) = 0;
  // Creates missing parents; an existing directory is fine.
  virtual FsStatus create_directories(const std::filesystem::path& path, mode_t mode = 0755) = 0;
  virtual FsStatus rmdir(const std::filesystem::path& path) = 0;
  // Removes a file or a whole tree without following symbolic links; a missing path is fine.
  virtual FsStatus remove_all(const std::filesystem::path& path) = 0;
  virtual FsResult<FileInfo> stat(const std::filesystem::path& path) = 0;
  virtual FsResult<FileInfo> lstat(const std::filesystem::path& path) = 0;
  // Entries without "." and "..", sorted by name.
  virtual FsResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& path) = 0;
  virtual FsStatus chmod(const std::filesystem::path& path, mode_t mode) = 0;
  virtual FsStatus fsync_dir(const std::filesystem::path& path) = 0;
  // Copies the bytes of a regular file; the target is created exclusively (it must not exist)
  // with `mode`, and synced.
  virtual FsStatus copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                             mode_t mode = 0644) = 0;
};

// The process's real file system.
FileSystem& real_fs();

// Closes a descriptor of `fs` when it goes out of scope. A failed close is not reported: a
// caller whose writes must last has flushed and checked them before.
class ScopedFd {
 public:
  ScopedFd(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  ~ScopedFd() { (void)fs_.close(fd_); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

 private:
  FileSystem& fs_;
  int fd_;
};

// A FileSystem that forwards to another and fails chosen calls with a chosen errno.
// A rule counts the calls it matches (all calls, calls of one operation, and/or calls whose
// path satisfies a predicate; fd operations match on the path the fd was opened with) and
// fails the Nth of them (1-based), or every one from the Nth on when `sticky`.
// A failed call does nothing, except close, which still releases the descriptor.
class FaultyFs : public FileSystem {
 public:
  struct Rule {
    std::optional<FsOp> op;
    std::function<bool(const std::filesystem::path&)> path_matches;
    int nth = 1;
    int err_no = 5;  // EIO
    bool sticky = false;
    int seen = 0;
  };
  struct Call {
    FsOp op;
    std::filesystem::path path;
    bool failed;
  };

  explicit FaultyFs(FileSystem& inner) : inner_(inner) {}

  // Fail the nth call of any kind.
  FaultyFs& fail_nth_call(int nth, int err_no);
  // Fail the nth call of `op`.
  FaultyFs& fail_nth(FsOp op, int nth, int err_no);
  // Fail the nth call of `op` on a path matching `pred` (op may be absent: any kind).
  FaultyFs& fail_nth_on(std::optional<FsOp> op, std::function<bool(const std::filesystem::path&)> pred, int nth,
                        int err_no);
  FaultyFs& add_rule(Rule rule);
  void clear_rules();

  std::vector<Call> calls() const;
  int count(FsOp op) const;

  FsResult<int> open(const std::filesystem::path& path, int flags, mode_t mode = 0) override;
  FsStatus close(int fd) override;
  FsStatus write_all(int fd, std::string_view bytes) override;
  FsResult<std::string> read(int fd, std::size_t max_bytes) override;
  FsResult<std::string> pread(int fd, std::uint64_t offset, std::size_t length) override;
  FsStatus fsync(int fd) override;
  FsStatus fchmod(int fd, mode_t mode) override;
  FsStatus ftruncate(int fd, std::uint64_t size) override;
  FsResult<FileInfo> fstat(int fd) override;
  FsStatus try_lock(int fd) override;
  FsResult<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes = UINT64_MAX) override;
  FsStatus rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  FsStatus rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  FsStatus unlink(const std::filesystem::path& path) override;
  FsStatus mkdir(const std::filesystem::path& path, mode_t mode = 0755) override;
  FsStatus create_directories(const std::filesystem::path& path, mode_t mode = 0755) override;
  FsStatus rmdir(const std::filesystem::path& path) override;
  FsStatus remove_all(const std::filesystem::path& path) override;
  FsResult<FileInfo> stat(const std::filesystem::path& path) override;
  FsResult<FileInfo> lstat(const std::filesystem::path& path) override;
  FsResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& path) override;
  FsStatus chmod(const std::filesystem::path& path, mode_t mode) override;
  FsStatus fsync_dir(const std::filesystem::path& path) override;
  FsStatus copy_file(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode = 0644) override;

 private:
  // Records the call and answers the errno to fail it with, if a rule says so.
  std::optional<int> check(FsOp op, const std::filesystem::path& path, const std::filesystem::path* second = nullptr);
  std::filesystem::path fd_path(int fd) const;

  FileSystem& inner_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<Call> calls_;
  std::vector<std::pair<int, std::filesystem::path>> fds_;
};

}  // namespace base

/*
 * Performs file operations and hands failures back as FsError values holding the operation, the
 * path and the errno. RealFs makes the system calls. FaultyFs stands in front of another
 * FileSystem: each operation first goes through check(), which logs it and decides whether a rule
 * makes it fail, and is otherwise passed on to inner_. Calls on a descriptor carry no path, so
 * FaultyFs remembers the path each one was opened with, while RealFs leaves it empty in those
 * errors. Its rules, log and descriptor table share mu_, which is released before inner_ is
 * called.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace base {

// Without a default label a compiler can warn when an operation is added to FsOp but not here. The
// names match the enumerators except for try_lock, which reads "flock".
std::string_view fs_op_name(FsOp op) {
  switch (op) {
    case FsOp::open: return "open";
    case FsOp::close: return "close";
    case FsOp::write: return "write";
    case FsOp::read: return "read";
    case FsOp::pread: return "pread";
    case FsOp::fsync: return "fsync";
    case FsOp::fchmod: return "fchmod";
    case FsOp::ftruncate: return "ftruncate";
    case FsOp::read_file: return "read_file";
    case FsOp::rename: return "rename";
    case FsOp::unlink: return "unlink";
    case FsOp::mkdir: return "mkdir";
    case FsOp::create_directories: return "create_directories";
    case FsOp::rmdir: return "rmdir";
    case FsOp::remove_all: return "remove_all";
    case FsOp::stat: return "stat";
    case FsOp::lstat: return "lstat";
    case FsOp::list_dir: return "list_dir";
    case FsOp::chmod: return "chmod";
    case FsOp::fsync_dir: return "fsync_dir";
    case FsOp::copy_file: return "copy_file";
    case FsOp::fstat: return "fstat";
    case FsOp::rename_noreplace: return "rename_noreplace";
    case FsOp::try_lock: return "flock";
  }
  return "?";
}

// Gives "open /tmp/a: No such file or directory", or "write: ..." when the error has no path.
std::string FsError::text() const {
  std::string out(fs_op_name(op));
  if (!path.empty()) {
    out += ' ';
    out += path.string();
  }
  out += ": ";
  out += message;
  return out;
}

FsError make_fs_error(FsOp op, const std::filesystem::path& path, int err_no) {
  return FsError{op, path, err_no, std::strerror(err_no)};
}

namespace {

// Wraps the error so that one return statement fits both FsStatus and any FsResult.
Err<FsError> fail(FsOp op, const std::filesystem::path& path, int err_no) {
  return Err<FsError>{make_fs_error(op, path, err_no)};
}

FileType type_of_mode(mode_t m) {
  if (S_ISREG(m)) return FileType::regular;
  if (S_ISDIR(m)) return FileType::directory;
  if (S_ISLNK(m)) return FileType::symlink;
  return FileType::other;
}

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.exists = true;
  info.type = type_of_mode(st.st_mode);
  // Keeps the permission, set-id and sticky bits and drops the file type, which goes into `type`.
  info.mode = st.st_mode & 07777;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  // Seconds and nanoseconds in one number: 5 s and 20 ns give 5000000020.
  info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.owner = static_cast<std::uint32_t>(st.st_uid);
  return info;
}

// Holds no state of its own, so the single instance from real_fs() can serve several threads.
class RealFs final : public FileSystem {
 public:
  FsResult<int> open(const std::filesystem::path& path, int flags, mode_t mode) override {
    int fd;
    do {
      // Close-on-exec is added to whatever flags the caller gives, so descriptors do not leak into
      // child processes.
      fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(FsOp::open, path, errno);
    return fd;
  }

  FsStatus close(int fd) override {
    // Linux releases the descriptor even when close fails; never retry.
    if (::close(fd) != 0 && errno != EINTR) return fail(FsOp::close, {}, errno);
    return {};
  }

  // A write may take fewer bytes than offered: if 4 of 10 are taken, the next turn offers the
  // other 6. On an error the bytes already taken stay in the file. Empty input makes no system
  // call and succeeds.
  FsStatus write_all(int fd, std::string_view bytes) override {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(FsOp::write, {}, errno);
      }
      // No progress and no error would loop forever, so it is reported as EIO.
      if (n == 0) return fail(FsOp::write, {}, EIO);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return {};
  }

  // Makes a single successful read, so the result may be shorter than max_bytes before the end of
  // the file; an empty result for a non-zero max_bytes means the end. The full max_bytes is
  // allocated up front.
  FsResult<std::string> read(int fd, std::size_t max_bytes) override {
    std::string out(max_bytes, '\0');
    ssize_t n;
    do {
      n = ::read(fd, out.data(), max_bytes);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(FsOp::read, {}, errno);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  // Keeps reading until `length` bytes have come, so a shorter result means the end of the file:
  // 100 bytes asked at offset 950 of a 1000-byte file give 50. The descriptor's own position does
  // not move.
  FsResult<std::string> pread(int fd, std::uint64_t offset, std::size_t length) override {
    std::string out(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(FsOp::pread, {}, errno);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }

  FsStatus fsync(int fd) override {
    if (::fsync(fd) != 0) return fail(FsOp::fsync, {}, errno);
    return {};
  }

  FsStatus fchmod(int fd, mode_t mode) override {
    if (::fchmod(fd, mode) != 0) return fail(FsOp::fchmod, {}, errno);
    return {};
  }

  FsStatus ftruncate(int fd, std::uint64_t size) override {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail(FsOp::ftruncate, {}, errno);
    return {};
  }

  FsResult<FileInfo> fstat(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(FsOp::fstat, {}, errno);
    return info_of(st);
  }

  // Does not wait: when the lock is held through another open of the file, the error carries
  // EWOULDBLOCK. The lock belongs to the open file and goes when its last descriptor is closed.
  FsStatus try_lock(int fd) override {
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
      if (errno != EINTR) return fail(FsOp::try_lock, {}, errno);
    }
  }

  FsResult<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(FsOp::read_file, path, errno);
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return fail(FsOp::read_file, path, e);
      }
      if (n == 0) break;
      // Tested before appending, so `out` never grows past the limit. A file of exactly max_bytes
      // is accepted; a larger one fails with EFBIG instead of coming back cut short.
      if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
        ::close(fd);
        return fail(FsOp::read_file, path, EFBIG);
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

  // Replaces an existing target in one step; use rename_noreplace when the target must not exist
  // yet.
  FsStatus rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(FsOp::rename, from, errno);
    return {};
  }

  FsStatus rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int e = errno;
    // A file system that cannot rename without replacing still links exclusively.
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return fail(FsOp::rename_noreplace, to, e);
    // link fails with EEXIST when the target exists, so nothing is overwritten. Unlike the rename,
    // this leaves both names visible for a moment.
    if (::link(from.c_str(), to.c_str()) != 0) return fail(FsOp::rename_noreplace, to, errno);
    // If the old name cannot be removed, the new one is taken back so that the file does not stay
    // under two names. errno is saved before that second unlink.
    if (::unlink(from.c_str()) != 0) {
      const int u = errno;
      ::unlink(to.c_str());
      return fail(FsOp::rename_noreplace, from, u);
    }
    return {};
  }

  FsStatus unlink(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return fail(FsOp::unlink, path, errno);
    return {};
  }

  FsStatus mkdir(const std::filesystem::path& path, mode_t mode) override {
    if (::mkdir(path.c_str(), mode) != 0) return fail(FsOp::mkdir, path, errno);
    return {};
  }

  // Creates each prefix in turn: "a/b/c" tries "a", "a/b" and "a/b/c". Directories that already
  // exist keep their mode, and those made before a failure stay.
  FsStatus create_directories(const std::filesystem::path& path, mode_t mode) override {
    std::filesystem::path cur;
    for (const auto& part : path.lexically_normal()) {
      cur /= part;
      // The root needs no mkdir, and a trailing slash yields an empty last part.
      if (part.empty() || part == "/") continue;
      // Trying mkdir first and looking afterwards means that a directory made by another process
      // in between is accepted as well.
      if (::mkdir(cur.c_str(), mode) == 0) continue;
      int e = errno;
      struct stat st;
      // stat follows links, so a link to a directory counts as one. Anything else under that name
      // is reported as ENOTDIR, which says more than EEXIST.
      if (e == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fail(FsOp::create_directories, cur, e == EEXIST ? ENOTDIR : e);
    }
    return {};
  }

  FsStatus rmdir(const std::filesystem::path& path) override {
    if (::rmdir(path.c_str()) != 0) return fail(FsOp::rmdir, path, errno);
    return {};
  }

  // A path that does not exist counts as success, since there is nothing to remove.
  FsStatus remove_all(const std::filesystem::path& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // does not follow symbolic links
    if (ec) return fail(FsOp::remove_all, path, ec.value());
    return {};
  }

  FsResult<FileInfo> stat(const std::filesystem::path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      // A missing path is an answer, not an error: the caller gets a default FileInfo, without the
      // exists = true that info_of sets. ENOTDIR, where a parent is not a directory, counts as
      // missing too.
      if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
      return fail(FsOp::stat, path, errno);
    }
    return info_of(st);
  }

  // Like stat, but a symbolic link is described itself instead of its target.
  FsResult<FileInfo> lstat(const std::filesystem::path& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
      return fail(FsOp::lstat, path, errno);
    }
    return info_of(st);
  }

  // Returns the entries sorted by name, so the order does not depend on the file system. An error
  // while reading discards the whole list.
  FsResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return fail(FsOp::list_dir, path, errno);
    std::vector<DirEntry> out;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be zero before the call.
    errno = 0;
    while (struct dirent* ent = ::readdir(dir)) {
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      FileType t = FileType::other;
      switch (ent->d_type) {
        case DT_REG: t = FileType::regular; break;
        case DT_DIR: t = FileType::directory; break;
        case DT_LNK: t = FileType::symlink; break;
        // Some file systems do not give the type with the entry. If lstat fails as well, for
        // instance because the entry has just gone, it is listed as `other`.
        case DT_UNKNOWN: {
          struct stat st;
          if (::lstat((path / name).c_str(), &st) == 0) t = type_of_mode(st.st_mode);
          break;
        }
        default: break;
      }
      out.push_back({std::move(name), t});
      // Cleared again, since the lstat above may have set errno and that would look like a failed
      // readdir at the end of the list.
      errno = 0;
    }
    int e = errno;
    ::closedir(dir);
    if (e != 0) return fail(FsOp::list_dir, path, e);
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  FsStatus chmod(const std::filesystem::path& path, mode_t mode) override {
    if (::chmod(path.c_str(), mode) != 0) return fail(FsOp::chmod, path, errno);
    return {};
  }

  // Syncs the directory itself, which is what makes a created, renamed or removed name last
  // through a crash; syncing the file covers its contents. An empty path, as the parent of a bare
  // file name, means the current directory.
  FsStatus fsync_dir(const std::filesystem::path& path) override {
    int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(FsOp::fsync_dir, path, errno);
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) return fail(FsOp::fsync_dir, path, e);
    return {};
  }

  // Makes a new file with the exact mode and syncs its contents before reporting success. Failures
  // after the target has been created remove it again. The target's directory is not synced here.
  FsStatus copy_file(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode) override {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(FsOp::copy_file, from, errno);
    // O_EXCL refuses any existing name, a symbolic link included. The clean-up below depends on
    // this: what it unlinks was created by this call.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) {
      int e = errno;
      ::close(in);
      return fail(FsOp::copy_file, to, e);
    }
    // errno reaches this as an argument, read before the closes and the unlink can change it. `p`
    // is the side that failed.
    auto abandon = [&](int e, const std::filesystem::path& p) {
      ::close(in);
      ::close(out);
      ::unlink(to.c_str());
      return fail(FsOp::copy_file, p, e);
    };
    // open applies the umask, fchmod does not: with umask 022, a mode of 0666 opens as 0644 and
    // becomes 0666 here.
    if (::fchmod(out, mode) != 0) return abandon(errno, to);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return abandon(errno, from);
      }
      if (n == 0) break;
      if (auto st = write_all(out, std::string_view(buf, static_cast<std::size_t>(n))); !st)
        return abandon(st.error().err_no, to);
    }
    if (::fsync(out) != 0) return abandon(errno, to);
    ::close(in);
    // close can still report a write error. It does not go through `abandon`, because both
    // descriptors have been given up by now and would be closed a second time.
    if (::close(out) != 0) {
      int e = errno;
      ::unlink(to.c_str());
      return fail(FsOp::copy_file, to, e);
    }
    return {};
  }
};

}  // namespace

FileSystem& real_fs() {
  static RealFs fs;
  return fs;
}

// ---- FaultyFs ----

FaultyFs& FaultyFs::fail_nth_call(int nth, int err_no) {
  // With neither an operation nor a path set, the rule counts every call of any kind.
  Rule r;
  r.nth = nth;
  r.err_no = err_no;
  return add_rule(std::move(r));
}

FaultyFs& FaultyFs::fail_nth(FsOp op, int nth, int err_no) {
  Rule r;
  r.op = op;
  r.nth = nth;
  r.err_no = err_no;
  return add_rule(std::move(r));
}

// An empty `op` matches every operation, and an empty `pred` every path.
FaultyFs& FaultyFs::fail_nth_on(std::optional<FsOp> op, std::function<bool(const std::filesystem::path&)> pred, int nth,
                                int err_no) {
  Rule r;
  r.op = op;
  r.path_matches = std::move(pred);
  r.nth = nth;
  r.err_no = err_no;
  return add_rule(std::move(r));
}

// Counting starts when the rule is added; earlier calls do not count towards nth. Returning *this
// lets rules be chained.
FaultyFs& FaultyFs::add_rule(Rule rule) {
  std::lock_guard lock(mu_);
  rule.seen = 0;
  rules_.push_back(std::move(rule));
  return *this;
}

// Drops the rules but keeps the call log and the descriptor paths.
void FaultyFs::clear_rules() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

// Returns a copy, so the caller can go through it while other threads add calls.
std::vector<FaultyFs::Call> FaultyFs::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Includes the calls that a rule made fail.
int FaultyFs::count(FsOp op) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; }));
}

// Gives the path passed to open, or an empty one for a descriptor not opened through this object.
// Entries go at close, so a number the system uses again finds its new path.
std::filesystem::path FaultyFs::fd_path(int fd) const {
  std::lock_guard lock(mu_);
  for (const auto& [f, p] : fds_)
    if (f == fd) return p;
  return {};
}

// Answers the errno to inject, or nothing when the call should go through. Each matching rule
// counts the call even after another has decided the result, so one rule's count does not depend
// on the others. When several fire at once, the one added first supplies the errno.
std::optional<int> FaultyFs::check(FsOp op, const std::filesystem::path& path, const std::filesystem::path* second) {
  std::lock_guard lock(mu_);
  std::optional<int> result;
  for (auto& rule : rules_) {
    if (rule.op && *rule.op != op) continue;
    // An operation with two paths matches if either does. The predicate runs with mu_ held, so it
    // must not call back into this object, which would lock mu_ again.
    if (rule.path_matches && !rule.path_matches(path) && !(second && rule.path_matches(*second))) continue;
    ++rule.seen;
    // With nth = 3 the first two matching calls pass and the third fails; the fourth passes again
    // unless the rule is sticky, in which case it and all later ones fail.
    if (!result && (rule.seen == rule.nth || (rule.sticky && rule.seen > rule.nth))) result = rule.err_no;
  }
  calls_.push_back({op, path, result.has_value()});
  return result;
}

FsResult<int> FaultyFs::open(const std::filesystem::path& path, int flags, mode_t mode) {
  if (auto e = check(FsOp::open, path)) return fail(FsOp::open, path, *e);
  auto r = inner_.open(path, flags, mode);
  // A failed open has no descriptor to remember.
  if (r) {
    std::lock_guard lock(mu_);
    fds_.emplace_back(*r, path);
  }
  return r;
}

// An injected failure still closes the real descriptor and forgets its path, so tests leak nothing
// and a caller that does not retry, as on Linux, is right. The path is looked up before the entry
// goes. If the real close fails too, the injected error is the one returned.
FsStatus FaultyFs::close(int fd) {
  auto path = fd_path(fd);
  auto e = check(FsOp::close, path);
  auto r = inner_.close(fd);
  {
    std::lock_guard lock(mu_);
    std::erase_if(fds_, [fd](const auto& p) { return p.first == fd; });
  }
  if (e) return fail(FsOp::close, path, *e);
  return r;
}

// An injected failure writes nothing at all, not even a part. A write_all counts as one call,
// however many system calls it takes below.
FsStatus FaultyFs::write_all(int fd, std::string_view bytes) {
  auto path = fd_path(fd);
  if (auto e = check(FsOp::write, path)) return fail(FsOp::write, path, *e);
  return inner_.write_all(fd, bytes);
}

FsResult<std::string> FaultyFs::read(int fd, std::size_t max_bytes) {
  auto path = fd_path(fd);
  if (auto e = check(FsOp::read, path)) return fail(FsOp::read, path, *e);
  return inner_.read(fd, max_bytes);
}

FsResult<std::string> FaultyFs::pread(int fd, std::uint64_t offset, std::size_t length) {
  auto path = fd_path(fd);
  if (auto e = check(FsOp::pread, path)) return fail(FsOp::pread, path, *e);
  return inner_.pread(fd, offset, length);
}

FsStatus FaultyFs::fsync(int fd) {
  auto path = fd_path(fd);
  if (auto e = check(FsOp::fsync, path)) return fail(FsOp::fsync, path, *e);
  return inner_.fsync(fd);
}

FsStatus FaultyFs::fchmod(int fd, mode_t mode) {
  auto path = fd_path(fd);
  if (auto e = check(FsOp::fchmod, path)) return fail(FsOp::fchmod, path, *e);
  return inner_.fchmod(fd, mode);
}

FsStatus FaultyFs::ftruncate(int fd, std::uint64_t size) {
  auto path = fd_path(fd);
  if (auto e = check(FsOp::ftruncate, path)) return fail(FsOp::ftruncate, path, *e);
  return inner_.ftruncate(fd, size);
}

FsResult<FileInfo> FaultyFs::fstat(int fd) {
  auto path = fd_path(fd);
  if (auto e = check(FsOp::fstat, path)) return fail(FsOp::fstat, path, *e);
  return inner_.fstat(fd);
}

FsStatus FaultyFs::try_lock(int fd) {
  auto path = fd_path(fd);
  if (auto e = check(FsOp::try_lock, path)) return fail(FsOp::try_lock, path, *e);
  return inner_.try_lock(fd);
}

FsResult<std::string> FaultyFs::read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  if (auto e = check(FsOp::read_file, path)) return fail(FsOp::read_file, path, *e);
  return inner_.read_file(path, max_bytes);
}

FsStatus FaultyFs::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Rules can match on either path, but the log and the injected error name `from`.
  if (auto e = check(FsOp::rename, from, &to)) return fail(FsOp::rename, from, *e);
  return inner_.rename(from, to);
}

FsStatus FaultyFs::rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RealFs names `to` when the target already exists; an injected error names `from` whatever its
  // errno.
  if (auto e = check(FsOp::rename_noreplace, from, &to)) return fail(FsOp::rename_noreplace, from, *e);
  return inner_.rename_noreplace(from, to);
}

FsStatus FaultyFs::unlink(const std::filesystem::path& path) {
  if (auto e = check(FsOp::unlink, path)) return fail(FsOp::unlink, path, *e);
  return inner_.unlink(path);
}

FsStatus FaultyFs::mkdir(const std::filesystem::path& path, mode_t mode) {
  if (auto e = check(FsOp::mkdir, path)) return fail(FsOp::mkdir, path, *e);
  return inner_.mkdir(path, mode);
}

// Counts as one call, however many directories it makes, and rules see the full path, not the
// prefixes.
FsStatus FaultyFs::create_directories(const std::filesystem::path& path, mode_t mode) {
  if (auto e = check(FsOp::create_directories, path)) return fail(FsOp::create_directories, path, *e);
  return inner_.create_directories(path, mode);
}

FsStatus FaultyFs::rmdir(const std::filesystem::path& path) {
  if (auto e = check(FsOp::rmdir, path)) return fail(FsOp::rmdir, path, *e);
  return inner_.rmdir(path);
}

FsStatus FaultyFs::remove_all(const std::filesystem::path& path) {
  if (auto e = check(FsOp::remove_all, path)) return fail(FsOp::remove_all, path, *e);
  return inner_.remove_all(path);
}

// An injected ENOENT comes back as an error, whereas a path that is really missing gives a
// successful result from RealFs.
FsResult<FileInfo> FaultyFs::stat(const std::filesystem::path& path) {
  if (auto e = check(FsOp::stat, path)) return fail(FsOp::stat, path, *e);
  return inner_.stat(path);
}

FsResult<FileInfo> FaultyFs::lstat(const std::filesystem::path& path) {
  if (auto e = check(FsOp::lstat, path)) return fail(FsOp::lstat, path, *e);
  return inner_.lstat(path);
}

FsResult<std::vector<DirEntry>> FaultyFs::list_dir(const std::filesystem::path& path) {
  if (auto e = check(FsOp::list_dir, path)) return fail(FsOp::list_dir, path, *e);
  return inner_.list_dir(path);
}

FsStatus FaultyFs::chmod(const std::filesystem::path& path, mode_t mode) {
  if (auto e = check(FsOp::chmod, path)) return fail(FsOp::chmod, path, *e);
  return inner_.chmod(path, mode);
}

FsStatus FaultyFs::fsync_dir(const std::filesystem::path& path) {
  if (auto e = check(FsOp::fsync_dir, path)) return fail(FsOp::fsync_dir, path, *e);
  return inner_.fsync_dir(path);
}

// The copy is one call here. The opens, writes and syncs inside inner_ do not pass through
// check(), so a rule on FsOp::write does not touch them, and an injected failure leaves no target
// behind.
FsStatus FaultyFs::copy_file(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode) {
  if (auto e = check(FsOp::copy_file, from, &to)) return fail(FsOp::copy_file, from, *e);
  return inner_.copy_file(from, to, mode);
}

}  // namespace base

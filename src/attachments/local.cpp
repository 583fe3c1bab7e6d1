#include "attachments/local.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "base/sha256.h"
#include "base/url.h"
#include "bridge/main_thread.h"
#include "framework/plugins.h"
#include "bridge/qualification.h"

namespace desktop_local_attachment {

namespace {

namespace fs = std::filesystem;

constexpr const char* STATE_FAILED = "DESKTOP_LOCAL_FILE_STATE_FAILED";
constexpr const char* MISSING = "DESKTOP_LOCAL_FILE_MISSING";
constexpr const char* IDENTITY_CHANGED = "DESKTOP_LOCAL_FILE_IDENTITY_CHANGED";
constexpr const char* WRITE_FAILED = "DESKTOP_LOCAL_FILE_WRITE_FAILED";
constexpr const char* STORAGE_FAILED = "DESKTOP_LOCAL_FILE_STORAGE_FAILED";
constexpr int MAX_NUMBERED = 9999;
constexpr std::size_t COPY_PIECE = 1 << 20;
constexpr std::uint64_t MAX_USER_DIRS_BYTES = 64 * 1024;

// The next code point of valid UTF-8 (the page's strings come out of the JSON reader).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

DesktopLocalAttachmentState* state_of(const fw::App& app) { return app.try_state<DesktopLocalAttachmentState>(); }

bool owned(const Pending& p, const std::string& owner_id, const std::string& label, std::uint64_t generation) {
  return p.owner_id == owner_id && p.window_label == label && p.generation == generation;
}

base::Result<std::string> random_id(base::FileSystem& fs) {
  auto fd = fs.open("/dev/urandom", O_RDONLY);
  if (!fd) return base::err("DESKTOP_LOCAL_FILE_RANDOM_FAILED");
  std::string bytes;
  while (bytes.size() < 16) {
    auto got = fs.read(*fd, 16 - bytes.size());
    if (!got || got->empty()) break;
    bytes += *got;
  }
  (void)fs.close(*fd);
  if (bytes.size() != 16) return base::err("DESKTOP_LOCAL_FILE_RANDOM_FAILED");
  return base::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Runs on the main thread, where the opener lives; answers its error text.
base::Status on_main(const fw::App& app, std::function<base::Status()> job) {
  auto out = bridge_main::call<base::Status>(app, std::move(job));
  if (!out) return base::err("the application is shutting down");
  return std::move(*out);
}

base::Status reveal(const fw::App& app, const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return base::err("cannot resolve " + path.string() + ": " + ec.message());
  return on_main(app, [app, canonical] { return app.opener().reveal(canonical); });
}

// The file goes to the desktop's handler as a file URL of its absolute path, one argument,
// no shell.
base::Status open_file(const fw::App& app, const fs::path& path) {
  const std::string url = "file://" + base::percent_encode(fs::absolute(path).string(), base::PercentEncodeSet::path);
  return on_main(app, [app, url] { return app.opener().open_url(url); });
}

// The qualification of the caller and the state's held lock, for the main-thread commands.
struct Locked {
  desktop_http::Qualification qualification;
  DesktopLocalAttachmentState* state;
  base::PoisonMutex<Inner>::Guard guard;
};

base::Result<Locked> lock_for(fw::App& app, fw::Window& window, std::uint64_t generation) {
  auto q = desktop_http::qualification(app, window, generation);
  if (!q) return base::err(std::move(q).error());
  auto* state = state_of(app);
  if (!state) return base::err(STATE_FAILED);
  auto guard = state->inner.lock();
  if (!guard) return base::err(STATE_FAILED);
  return Locked{std::move(*q), state, std::move(*guard)};
}

}  // namespace

// ---------------------------------------------------------------- locks

namespace {

// Locks an entry this run has just made at `path`, open as `fd`, before another launch's sweep
// may take it for a leftover. A sweep that came between the making and the lock either holds
// the lock (and is removing the entry) or has removed it already (the path names no longer
// what `fd` does): either way the entry is lost, and the caller's step fails. On a file system
// without locks the entry goes on unlocked (such a sweep keeps whatever it cannot lock).
base::Status hold_made(base::FileSystem& fsys, int fd, const fs::path& path) {
  if (auto locked = fsys.try_lock(fd); !locked) {
    if (locked.error().err_no == EWOULDBLOCK) return base::err(locked.error().text());
    std::cerr << "[desktop-local-file] not locked: " << locked.error().text() << "\n";
  }
  auto mine = fsys.fstat(fd);
  auto there = fsys.lstat(path);
  if (!mine || !there || !there->exists || mine->device != there->device || mine->inode != there->inode)
    return base::err("removed while it was made: " + path.string());
  return {};
}

}  // namespace

StagingFolder::StagingFolder(StagingFolder&& o) noexcept
    : fs_(o.fs_), dir_(std::exchange(o.dir_, fs::path())), lock_(std::exchange(o.lock_, -1)) {}

void StagingFolder::discard() {
  // The folder goes while its lock is still held, so no sweep ever finds it unlocked first.
  if (!dir_.empty()) (void)fs_->remove_all(dir_);
  dir_.clear();
  if (lock_ >= 0) (void)fs_->close(lock_);
  lock_ = -1;
}

// ---------------------------------------------------------------- Pending

Pending::Pending(base::FileSystem& fs, StagingFolder folder, int fd)
    : fs_(&fs), folder_(std::move(folder)), fd_(fd) {}

Pending::Pending(Pending&& o) noexcept
    : owner_id(std::move(o.owner_id)),
      window_label(std::move(o.window_label)),
      generation(o.generation),
      file_name(std::move(o.file_name)),
      size(o.size),
      written(o.written),
      download(o.download),
      last_activity(o.last_activity),
      fs_(o.fs_),
      folder_(std::move(o.folder_)),
      fd_(std::exchange(o.fd_, -1)) {}

Pending::~Pending() {
  folder_.discard();
  if (fd_ >= 0) (void)fs_->close(fd_);
}

StagingFolder Pending::keep_directory() { return StagingFolder(std::move(folder_)); }

// ---------------------------------------------------------------- state

DesktopLocalAttachmentState::~DesktopLocalAttachmentState() { revoke(); }

void DesktopLocalAttachmentState::revoke() {
  auto guard = inner.lock();
  if (!guard) return;
  Inner& in = **guard;
  in.pending.clear();
  in.opened.clear();  // each folder deleted, then its lock given up
  ++in.revocations;
}

// ---------------------------------------------------------------- rules

base::Result<std::string> safe_name(const std::string& name) {
  const auto denied = [] { return base::err("DESKTOP_LOCAL_FILE_NAME_DENIED"); };
  if (name.size() > MAX_NAME_BYTES || name == "." || name == "..") return denied();
  bool visible = false;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = next_code_point(name, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '/' || c == ':' || c == '\\') return denied();
    if (!white_space(c)) visible = true;
  }
  if (!visible) return denied();
  return name;
}

std::string numbered_name(const std::string& name, int n) {
  if (n == 0) return name;
  const auto dot = name.rfind('.');
  std::string stem = name, extension;
  bool has_extension = false;
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot + 1);
    has_extension = true;
  }
  if (stem.empty()) stem = "attachment";
  return stem + " (" + std::to_string(n) + ")" + (has_extension ? "." + extension : "");
}

namespace {

// The user's Downloads folder as configured, made or not.
base::Result<fs::path> downloads_path(base::FileSystem& fsys) {
  const char* home_env = std::getenv("HOME");
  if (!home_env || !*home_env || home_env[0] != '/') return base::err("no home folder");
  const fs::path home = home_env;
  const char* config_env = std::getenv("XDG_CONFIG_HOME");
  const fs::path config = config_env && config_env[0] == '/' ? fs::path(config_env) : home / ".config";
  fs::path folder = home / "Downloads";
  if (auto text = fsys.read_file(config / "user-dirs.dirs", MAX_USER_DIRS_BYTES)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
      if (line.substr(0, key.size()) != key || line.size() < key.size() + 1 || line.back() != '"') continue;
      std::string value(line.substr(key.size(), line.size() - key.size() - 1));
      if (value.rfind("$HOME/", 0) == 0) {
        folder = home / value.substr(6);
      } else if (!value.empty() && value[0] == '/') {
        folder = value;
      }
    }
  }
  return folder;
}

}  // namespace

base::Result<fs::path> downloads_folder(base::FileSystem& fsys) {
  auto folder = downloads_path(fsys);
  if (!folder) return folder;
  if (!fsys.create_directories(*folder)) return base::err("cannot create " + folder->string());
  return folder;
}

base::Result<fs::path> copy_download(base::FileSystem& fsys, const fs::path& completed, const fs::path& folder,
                                     const std::string& name, std::stop_token stop, OwnNames* own) {
  if (!safe_name(name)) return base::err("DESKTOP_LOCAL_FILE_NAME_DENIED");
  // The bytes go to a hidden name of their own in the same folder; the copy takes a free
  // name only once it is whole and flushed, and never in place of a file already there. A
  // copy cut short (a kill, a crash, a full disk) so never bears the name the user looks for.
  auto nonce = random_id(fsys);
  if (!nonce) return base::err(WRITE_FAILED);
  const std::string partial_file = std::string(PARTIAL_PREFIX) + *nonce + PARTIAL_SUFFIX;
  if (own) own->claim(partial_file);
  const fs::path partial = folder / partial_file;
  auto created = fsys.open(partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!created) return base::err(WRITE_FAILED);
  const int out = *created;
  // Locked from here until it has its name, so that another launch's sweep leaves it alone.
  if (!hold_made(fsys, out, partial)) {
    (void)fsys.close(out);  // what is at the name, if anything, is not this copy any more
    return base::err(WRITE_FAILED);
  }
  auto fail = [&] {
    (void)fsys.close(out);
    (void)fsys.unlink(partial);
    return base::err(WRITE_FAILED);
  };
  auto in = fsys.open(completed, O_RDONLY | O_NOFOLLOW);
  if (!in) return fail();
  for (;;) {
    auto piece = fsys.read(*in, COPY_PIECE);
    if (!piece || stop.stop_requested()) {
      (void)fsys.close(*in);
      return fail();
    }
    if (piece->empty()) break;
    if (!fsys.write_all(out, *piece)) {
      (void)fsys.close(*in);
      return fail();
    }
  }
  (void)fsys.close(*in);
  // A failed flush leaves the copy's state unknown: it is deleted, never flushed again and
  // taken for written.
  if (!fsys.fsync(out)) return fail();
  // The copy stays open, and so locked, until it bears its name.
  for (int n = 0; n <= MAX_NUMBERED; ++n) {
    fs::path candidate = folder / numbered_name(name, n);
    auto named = fsys.rename_noreplace(partial, candidate);
    if (named) {
      if (!fsys.close(out)) {
        (void)fsys.unlink(candidate);
        return base::err(WRITE_FAILED);
      }
      if (auto synced = fsys.fsync_dir(folder); !synced)
        std::cerr << "[desktop-local-file] folder flush failed: " << synced.error().text() << "\n";
      return candidate;
    }
    if (named.error().err_no != EEXIST) return fail();
  }
  (void)fsys.close(out);
  (void)fsys.unlink(partial);
  return base::err("DESKTOP_LOCAL_FILE_NAME_EXHAUSTED");
}

// ---------------------------------------------------------------- leftovers

void OwnNames::sweep_started() {
  std::lock_guard lock(mu_);
  sweeping_ = true;
}

void OwnNames::sweep_ended() {
  std::lock_guard lock(mu_);
  sweeping_ = false;
  names_.clear();
}

void OwnNames::claim(const std::string& name) {
  std::lock_guard lock(mu_);
  if (sweeping_) names_.insert(name);
}

bool OwnNames::claimed(const std::string& name) const {
  std::lock_guard lock(mu_);
  return names_.contains(name);
}

namespace {

constexpr std::size_t ID_DIGITS = 32;

bool lowercase_hex(std::string_view s) {
  return s.size() == ID_DIGITS &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the entries of `folder` that `ours` names and that are of `type` and of this user,
// looked at without following links, unless `own` claims them.
std::size_t remove_ours(base::FileSystem& fsys, const fs::path& folder, bool (*ours)(std::string_view),
                        base::FileType type, const OwnNames& own, std::stop_token stop) {
  if (folder.empty()) return 0;
  auto entries = fsys.list_dir(folder);
  if (!entries) {
    if (entries.error().err_no != ENOENT)
      std::cerr << "[desktop-local-file] leftovers not looked for: " << entries.error().text() << "\n";
    return 0;
  }
  const std::uint32_t me = ::getuid();
  std::size_t removed = 0;
  for (const auto& entry : *entries) {
    if (stop.stop_requested()) break;
    if (!ours(entry.name) || (entry.type != type && entry.type != base::FileType::other)) continue;
    const fs::path path = folder / entry.name;
    auto info = fsys.lstat(path);
    if (!info || !info->exists || info->type != type || info->owner != me || own.claimed(entry.name)) continue;
    // A live launch, this one or another, holds the entry's lock for as long as it uses it.
    // The lock is tried on what the name named when it was looked at (not a link, never
    // waiting on a pipe), and held while the entry goes.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | (type == base::FileType::directory ? O_DIRECTORY : 0);
    auto fd = fsys.open(path, flags);
    if (!fd) continue;
    const base::ScopedFd held(fsys, *fd);
    auto opened = fsys.fstat(*fd);
    if (!opened || opened->device != info->device || opened->inode != info->inode) continue;
    if (auto locked = fsys.try_lock(*fd); !locked) {
      if (locked.error().err_no != EWOULDBLOCK)
        std::cerr << "[desktop-local-file] leftover kept: " << locked.error().text() << "\n";
      continue;
    }
    auto gone = type == base::FileType::directory ? fsys.remove_all(path) : fsys.unlink(path);
    if (gone) {
      ++removed;
    } else {
      std::cerr << "[desktop-local-file] leftover kept: " << gone.error().text() << "\n";
    }
  }
  return removed;
}

}  // namespace

bool staging_name(std::string_view name) { return lowercase_hex(name); }

bool partial_name(std::string_view name) {
  const std::string_view prefix = PARTIAL_PREFIX, suffix = PARTIAL_SUFFIX;
  return name.size() == prefix.size() + ID_DIGITS + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix) && lowercase_hex(name.substr(prefix.size(), ID_DIGITS));
}

std::size_t remove_leftovers(base::FileSystem& fsys, const fs::path& exports_root, const fs::path& downloads,
                             const OwnNames& own, std::stop_token stop) {
  std::size_t removed = 0;
  // The staging root is a folder of our own cache: looked into only when it is one, not a link.
  if (!exports_root.empty()) {
    auto root = fsys.lstat(exports_root);
    if (root && root->exists && root->type == base::FileType::directory && root->owner == ::getuid())
      removed += remove_ours(fsys, exports_root, staging_name, base::FileType::directory, own, stop);
  }
  removed += remove_ours(fsys, downloads, partial_name, base::FileType::regular, own, stop);
  return removed;
}

void sweep_leftovers(fw::App& app) {
  auto* state = state_of(app);
  if (!state) return;
  auto cache = app.cache_dir();
  fs::path exports_root = cache ? *cache / EXPORTS_ROOT : fs::path();
  base::FileSystem* fsys = state->settings().fs;
  auto downloads = downloads_path(*fsys);
  std::shared_ptr<OwnNames> own = state->own_names;
  own->sweep_started();
  // A Downloads folder may hold many files, on a slow disk: never on the main thread.
  app.blocking().spawn([fsys, own, exports_root = std::move(exports_root),
                        downloads = downloads ? std::move(*downloads) : fs::path()](std::stop_token stop) {
    (void)remove_leftovers(*fsys, exports_root, downloads, *own, stop);
    own->sweep_ended();
  });
}

// ---------------------------------------------------------------- commands

base::Result<base::json::Json> desktop_local_attachment_begin(fw::App& app, fw::Window& window,
                                                              std::uint64_t generation, const std::string& name,
                                                              std::uint64_t size, bool download) {
  auto q = desktop_http::qualification(app, window, generation);
  if (!q) return base::err(std::move(q).error());
  if (!safe_name(name)) return base::err("DESKTOP_LOCAL_FILE_NAME_DENIED");
  if (size > desktop_attachments::MAX_TRANSFER_BYTES) return base::err("DESKTOP_LOCAL_FILE_TOO_LARGE");
  auto* state = state_of(app);
  if (!state) return base::err(STATE_FAILED);
  auto& fsys = *state->settings().fs;
  auto guard = state->inner.lock();
  if (!guard) return base::err(STATE_FAILED);
  Inner& in = **guard;
  const auto now = state->settings().clock->steady_now();
  for (auto it = in.pending.begin(); it != in.pending.end();)
    it = now - it->second.last_activity >= IDLE_EXPIRY ? in.pending.erase(it) : std::next(it);
  if (in.pending.size() >= desktop_attachments::MAX_LIVE_TRANSFERS) return base::err("DESKTOP_LOCAL_FILE_BUSY");
  auto id = random_id(fsys);
  if (!id) return base::err(std::move(id).error());
  auto cache = app.cache_dir();
  if (!cache) return base::err(STORAGE_FAILED);
  const fs::path root = *cache / EXPORTS_ROOT;
  if (!fsys.create_directories(root, 0777)) return base::err(STORAGE_FAILED);
  const fs::path dir = root / *id;
  state->own_names->claim(*id);
  if (!fsys.mkdir(dir, 0777)) return base::err(STORAGE_FAILED);
  // The folder is locked for as long as the transfer (or the opened file) lives.
  auto lock = fsys.open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!lock) {
    (void)fsys.rmdir(dir);
    return base::err(STORAGE_FAILED);
  }
  if (!hold_made(fsys, *lock, dir)) {
    (void)fsys.close(*lock);
    return base::err(STORAGE_FAILED);
  }
  StagingFolder folder(fsys, dir, *lock);  // deleted again should a later step fail
  if (!fsys.chmod(dir, 0700)) return base::err(STORAGE_FAILED);
  auto fd = fsys.open(dir / STAGED_FILE, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return base::err(WRITE_FAILED);
  Pending p(fsys, std::move(folder), *fd);
  p.owner_id = q->owner_id;
  p.window_label = window.label();
  p.generation = generation;
  p.file_name = name;
  p.size = size;
  p.download = download;
  p.last_activity = now;
  in.pending.emplace(*id, std::move(p));
  base::json::Json answer = base::json::Json::object();
  answer["id"] = *id;
  return answer;
}

base::Status desktop_local_attachment_write(fw::App& app, fw::Window& window, std::uint64_t generation,
                                            const std::string& id, std::uint64_t offset,
                                            const std::vector<std::uint8_t>& bytes) {
  auto locked = lock_for(app, window, generation);
  if (!locked) return base::err(std::move(locked).error());
  auto* state = locked->state;
  auto& pending = locked->guard->pending;
  auto it = pending.find(id);
  if (it == pending.end()) return base::err(MISSING);
  Pending& p = it->second;
  if (!owned(p, locked->qualification.owner_id, window.label(), generation)) return base::err(IDENTITY_CHANGED);
  const std::uint64_t n = bytes.size();
  if (n == 0 || n > desktop_attachments::MAX_CHUNK_BYTES || offset != p.written || offset > UINT64_MAX - n ||
      offset + n > p.size) {
    pending.erase(it);
    return base::err("DESKTOP_LOCAL_FILE_CHUNK_INVALID");
  }
  auto written = state->settings().fs->write_all(
      p.fd(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written) {
    pending.erase(it);
    return base::err(WRITE_FAILED);
  }
  p.written += n;
  p.last_activity = state->settings().clock->steady_now();
  return {};
}

base::Status desktop_local_attachment_cancel(fw::App& app, fw::Window& window, std::uint64_t generation,
                                             const std::string& id) {
  auto locked = lock_for(app, window, generation);
  if (!locked) return base::err(std::move(locked).error());
  auto& pending = locked->guard->pending;
  auto it = pending.find(id);
  if (it == pending.end()) return {};
  if (!owned(it->second, locked->qualification.owner_id, window.label(), generation))
    return base::err(IDENTITY_CHANGED);
  pending.erase(it);
  return {};
}

base::Status desktop_local_attachment_finish(fw::App& app, fw::Window& window, std::uint64_t generation,
                                             const std::string& id, std::stop_token stop) {
  auto q = desktop_http::qualification(app, window, generation);
  if (!q) return base::err(std::move(q).error());
  auto* state = state_of(app);
  if (!state) return base::err(STATE_FAILED);
  auto& fsys = *state->settings().fs;
  std::optional<Pending> taken;
  std::uint64_t revocations = 0;
  {
    // The lock is held for the bookkeeping only: the flush, the rename and the copy run
    // without it, so begin, write and cancel on the main thread never wait for a copy.
    auto guard = state->inner.lock();
    if (!guard) return base::err(STATE_FAILED);
    auto& pending = (*guard)->pending;
    auto it = pending.find(id);
    if (it == pending.end()) return base::err(MISSING);
    if (!owned(it->second, q->owner_id, window.label(), generation)) return base::err(IDENTITY_CHANGED);
    taken.emplace(std::move(it->second));
    pending.erase(it);
    revocations = (*guard)->revocations;
  }
  Pending& p = *taken;

  // The completed file.
  if (p.written != p.size) return base::err("DESKTOP_LOCAL_FILE_INCOMPLETE");
  const fs::path staged = p.dir() / STAGED_FILE;
  auto info = fsys.stat(staged);
  if (!info || !info->exists) return base::err("DESKTOP_LOCAL_FILE_READ_FAILED");
  if (info->size != p.written) return base::err("DESKTOP_LOCAL_FILE_INCOMPLETE");
  if (!fsys.fsync(p.fd())) return base::err(WRITE_FAILED);
  const fs::path completed = p.dir() / p.file_name;
  if (completed != staged && !fsys.rename(staged, completed)) return base::err(WRITE_FAILED);

  // The caller and its qualification are what they were, and no revocation came meanwhile.
  auto still_owner = [&] {
    auto owner = desktop_http::local_attachment_owner(app, window, generation);
    if (!owner || *owner != q->owner_id) return false;
    auto guard = state->inner.lock();
    return guard && (*guard)->revocations == revocations;
  };

  if (p.download) {
    auto folder = downloads_folder(fsys);
    if (!folder) return base::err("DESKTOP_LOCAL_FILE_DOWNLOADS_UNAVAILABLE");
    auto copy = copy_download(fsys, completed, *folder, p.file_name, stop, state->own_names.get());
    if (!copy) return base::err(std::move(copy).error());
    if (!still_owner()) {
      (void)fsys.unlink(*copy);
      return base::err(IDENTITY_CHANGED);
    }
    if (auto shown = reveal(app, *copy); !shown)
      std::cerr << "[desktop-local-file] reveal failed: " << shown.error() << "\n";
    return {};
  }
  if (!still_owner()) return base::err(IDENTITY_CHANGED);
  if (!open_file(app, completed)) return base::err("DESKTOP_LOCAL_FILE_OPEN_FAILED");
  auto guard = state->inner.lock();
  if (!guard || (*guard)->revocations != revocations) return base::err(IDENTITY_CHANGED);
  (*guard)->opened.push_back(p.keep_directory());
  return {};
}

}  // namespace desktop_local_attachment

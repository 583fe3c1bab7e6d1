// The migration folder: where it is, how its files are examined, read and written.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "startup/fail.h"
#include "startup/migration.h"

namespace desktop_migration {

// Resolves the migration folder and does its file work through the file system held in the managed
// state, so a test can replace it. Reads are capped and accept regular files only. Writes go to a
// fresh temporary file, which is flushed and then renamed over the target, so a reader finds the
// old content or the new and not a mixture. Ids come from the state's random source, and the boot
// id is made once per application instance.
DesktopMigrationState& migration_state(const fw::App& app) { return app.state<DesktopMigrationState>(); }

// Works without a registered state too, by falling back to the real file system.
base::FileSystem& fs_of(const fw::App& app) {
  auto* s = app.try_state<DesktopMigrationState>();
  return s ? *s->fs : base::real_fs();
}

base::Result<std::filesystem::path> storage_root(const fw::App& app) {
  auto* s = app.try_state<DesktopMigrationState>();
  if (s && s->data_dir) {
    // An override that is set but empty is an error: joining it would give the relative path
    // "desktop-offline" in the working directory.
    if (s->data_dir->empty()) return fail("MIGRATION_STORAGE_UNAVAILABLE");
    return *s->data_dir / "desktop-offline";
  }
  auto data = app.data_dir();
  if (!data) return fail("MIGRATION_STORAGE_UNAVAILABLE");
  return *data / "desktop-offline";
}

// A failed stat stays apart from absence, so a caller cannot take an unreadable file for a missing
// one.
Presence presence(base::FileSystem& fs, const std::filesystem::path& path) {
  auto info = fs.stat(path);
  if (!info) return Presence::unknown;
  return info->exists ? Presence::present : Presence::absent;
}

base::Result<std::string> read_regular(base::FileSystem& fs, const std::filesystem::path& path, std::uint64_t cap,
                                       bool no_follow) {
  // Non-blocking, so a FIFO under the file's name cannot hold the main thread.
  auto fd = fs.open(path, O_RDONLY | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0));
  if (!fd) return base::err(fd.error().text());
  base::ScopedFd closer(fs, *fd);
  // Type and size are taken from the open descriptor, so they describe the file being read even if
  // the path is replaced meanwhile.
  auto info = fs.fstat(*fd);
  if (!info) return base::err(info.error().text());
  if (info->type != base::FileType::regular) return base::err(path.string() + " is not a regular file");
  if (info->size > cap) return base::err(path.string() + " is larger than " + std::to_string(cap) + " bytes");
  std::string out;
  for (;;) {
    auto piece = fs.read(*fd, 65536);
    if (!piece) return base::err(piece.error().text());
    if (piece->empty()) break;
    // The file can grow after the size check, so the cap is applied again to each piece. A file of
    // exactly cap bytes is accepted.
    if (out.size() + piece->size() > cap)
      return base::err(path.string() + " grew past " + std::to_string(cap) + " bytes");
    out += *piece;
  }
  return out;
}

base::Status sync_dir(base::FileSystem& fs, const std::filesystem::path& dir) {
  auto fd = fs.open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::err(fd.error().text());
  auto synced = fs.fsync(*fd);
  (void)fs.close(*fd);
  if (!synced) return base::err(synced.error().text());
  return {};
}

base::Status make_directories(base::FileSystem& fs, const std::filesystem::path& dir) {
  // The missing part of the chain, deepest first.
  std::vector<std::filesystem::path> missing;
  // With only /a present, /a/b/c leaves /a/b/c and /a/b in the list, and the reverse walk below
  // creates /a/b first.
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    auto info = fs.stat(p);
    if (!info) return base::err(info.error().text());
    if (info->exists) {
      if (info->type != base::FileType::directory) return base::err(p.string() + " is not a directory");
      break;
    }
    missing.push_back(p);
    // The root is its own parent, so the climb would not end without this.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the folder since the stat.
    if (auto made = fs.mkdir(*it, 0777); !made && made.error().err_no != EEXIST) return base::err(made.error().text());
    // The new entry lives in its parent: it survives a crash only once the parent is flushed.
    if (auto s = sync_dir(fs, it->parent_path()); !s) return s;
  }
  return {};
}

// On an error, `renamed` tells whether the target was already replaced: it is true when only the
// folder's flush failed.
base::Status atomic_json(const fw::App& app, const std::filesystem::path& target, const Json& value, bool* renamed) {
  if (renamed) *renamed = false;
  auto& state = migration_state(app);
  base::FileSystem& fs = *state.fs;
  const auto dir = target.parent_path();
  if (dir.empty() || !target.has_filename()) return fail("MIGRATION_INVALID_PATH");
  if (!make_directories(fs, dir)) return fail("MIGRATION_STORAGE_UNAVAILABLE");

  std::string text;
  try {
    // Strict handling throws on invalid UTF-8, so such a value fails before a temporary file
    // exists.
    text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return fail("MIGRATION_SERIALIZE_FAILED");
  }

  // A name left by an earlier process is never removed: it may be another writer's file.
  const std::string stem = target.stem().string();
  const std::string pid = std::to_string(::getpid());
  std::filesystem::path temp;
  int fd = -1;
  // The pid separates processes and the sequence separates writes of this instance, as in
  // pending.4242.0.tmp. A taken name leads to the next number, and the 65th collision gives up.
  for (int attempt = 0;; ++attempt) {
    const std::uint64_t seq = state.write_sequence.fetch_add(1);
    temp = dir / (stem + "." + pid + "." + std::to_string(seq) + ".tmp");
    auto opened = fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (opened) {
      fd = *opened;
      break;
    }
    if (opened.error().err_no != EEXIST || attempt >= 64) return fail("MIGRATION_STORAGE_UNAVAILABLE");
  }
  auto abandon = [&] {
    (void)fs.close(fd);
    (void)fs.unlink(temp);
    return fail("MIGRATION_WRITE_FAILED");
  };
  if (!fs.write_all(fd, text)) return abandon();
  // The content is flushed before the rename; otherwise a crash could leave the target's name on
  // incomplete data.
  if (!fs.fsync(fd)) return abandon();
  if (!fs.rename(temp, target)) return abandon();
  if (renamed) *renamed = true;
  const bool dir_synced = sync_dir(fs, dir).ok();
  (void)fs.close(fd);
  if (!dir_synced) return fail("MIGRATION_WRITE_FAILED");
  return {};
}

// Exactly 32 hex digits are required, so no separator or dot can lead the path out of the staging
// folder.
base::Result<std::filesystem::path> run_path(const std::filesystem::path& root, std::string_view run_id) {
  if (run_id.size() != 32) return fail("MIGRATION_INVALID_RUN");
  for (char c : run_id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return fail("MIGRATION_INVALID_RUN");
  }
  return root / "staging" / std::string(run_id);
}

void lower_hex(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
}

base::Result<std::string> random_id(const fw::App& app) {
  auto& state = migration_state(app);
  base::FileSystem& fs = *state.fs;
  auto fd = fs.open(state.random_source, O_RDONLY);
  if (!fd) return fail("MIGRATION_RANDOM_UNAVAILABLE");
  auto bytes = fs.read(*fd, 16);
  (void)fs.close(*fd);
  // A short read counts as a failure. The 16 bytes become 32 hex digits, the length run_path
  // demands.
  if (!bytes || bytes->size() != 16) return fail("MIGRATION_RANDOM_UNAVAILABLE");
  std::string out;
  lower_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), out);
  return out;
}

base::Result<std::string> boot_id(const fw::App& app) {
  auto& state = migration_state(app);
  // The outcome is kept either way: after a failed first draw, later calls return the same error
  // without trying again.
  std::call_once(state.boot_once, [&] {
    auto id = random_id(app);
    if (id)
      state.boot_id = std::move(*id);
    else
      state.boot_error = id.error();
  });
  if (!state.boot_error.empty()) return base::err(state.boot_error);
  return state.boot_id;
}

}  // namespace desktop_migration

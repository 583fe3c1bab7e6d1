// The commands of the migration source and target pages, the staged chunk files and the
// staging check of a run.
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/sha256.h"
#include "base/url.h"
#include "config/origins.h"
#include "shell/desktop.h"
#include "startup/fail.h"
#include "startup/migration.h"
#include "startup/startup.h"

namespace desktop_migration {

namespace {

constexpr std::array<const char*, 3> BUSINESS = {"main", "quick-add", "tray"};

bool business_window_exists(const fw::App& app) {
  for (const char* label : BUSINESS)
    if (app.get_window(label)) return true;
  return false;
}

base::Result<std::filesystem::path> run_dir(const fw::App& app, const std::string& run_id) {
  auto root = storage_root(app);
  if (!root) return base::err(root.error());
  return run_path(*root, run_id);
}

// A command on the run a page names, past its checks: it holds the operation lock while it
// lives.
struct RunCall {
  std::unique_lock<std::mutex> operation;
  base::FileSystem* fs = nullptr;
  Pending run;
  std::filesystem::path dir;  // when phases were asked for
};

enum class Caller { source, target };

// Takes the operation lock, then checks in this order: the calling page, the run it names and,
// when `phases` are given, that the run is in one of them and its directory can be named.
base::Result<RunCall> open_run(fw::App& app, const fw::Window& window, Caller caller, const std::string& run_id,
                               std::initializer_list<std::string_view> phases = {}) {
  auto& state = migration_state(app);
  RunCall call{std::unique_lock(state.operation_lock), state.fs, {}, {}};
  if (caller == Caller::source) {
    if (auto allowed = source_allowed(app, window); !allowed) return base::err(allowed.error());
  } else if (auto allowed = target_allowed(app, window); !allowed) {
    return base::err(allowed.error());
  }
  auto run = pending(app, run_id);
  if (!run) return base::err(run.error());
  call.run = std::move(*run);
  if (phases.size() == 0) return call;
  if (std::find(phases.begin(), phases.end(), call.run.phase) == phases.end()) return fail("MIGRATION_PHASE_INVALID");
  auto dir = run_dir(app, run_id);
  if (!dir) return base::err(dir.error());
  call.dir = std::move(*dir);
  return call;
}

// The digest of a queued chunk, made by a task of the pool while the chunks before it are
// written and flushed, or by the writer itself when it gets there first: the writer never
// waits for a task that has not begun.
class ChunkDigest {
 public:
  explicit ChunkDigest(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  // any: makes the digest, unless that has begun.
  void make() {
    {
      std::lock_guard lock(mu_);
      if (begun_) return;
      begun_ = true;
    }
    std::string hex = base::sha256_hex(bytes_);
    {
      std::lock_guard lock(mu_);
      hex_ = std::move(hex);
      made_ = true;
    }
    made_cv_.notify_all();
  }

  // any: the digest, made here or waited for.
  std::string get() {
    make();
    std::unique_lock lock(mu_);
    made_cv_.wait(lock, [&] { return made_; });
    return hex_;
  }

 private:
  const std::vector<std::uint8_t> bytes_;
  std::mutex mu_;
  std::condition_variable made_cv_;
  bool begun_ = false;
  bool made_ = false;
  std::string hex_;
};

// The checks that read the run state run here, on the main thread, under the operation lock;
// the chunk's own work (its digest, the file, the write and the flush) is queued while the lock
// is still held and runs on the chunk writer's thread, which answers. The writer takes the
// chunks in the order their checks passed, so the second of two chunks in flight sees the
// length the first left; whatever ends or replaces the run drains the writer under the lock
// first, so a chunk whose checks passed lands before the run is over, and none after.
void append_command(fw::App& app, fw::Window& window, const std::string& run_id, const std::string& file,
                    std::uint64_t offset, std::vector<std::uint8_t> bytes, std::string sha256,
                    const char* progress_text, std::function<void(base::Status)> done) {
  auto call = open_run(app, window, Caller::source, run_id, {"exporting"});
  if (!call) return done(base::err(call.error()));
  auto chunk = std::make_shared<ChunkDigest>(std::move(bytes));
  const bool sized = chunk->bytes().size() <= CHUNK_BYTES;
  migration_state(app).chunk_writes->push(
      app.tasks(), [app, fs = call->fs, path = call->dir / file, offset, chunk, sized, sha256 = std::move(sha256),
                    progress_text, done = std::move(done)]() mutable {
        std::optional<std::string> digest;
        if (sized) digest = chunk->get();
        auto written = append_chunk(*fs, path, offset, chunk->bytes(), sha256, digest);
        if (written) desktop_startup::progress(app, progress_text);
        // The application is let go before the page has its answer.
        app = fw::App();
        chunk.reset();
        done(std::move(written));
      });
  if (sized) app.tasks().spawn([chunk] { chunk->make(); });
}

// The target reads the staged files in every phase from "staged" on.
base::Result<RunCall> readable_run(fw::App& app, fw::Window& window, const std::string& run_id) {
  return open_run(app, window, Caller::target, run_id, {"staged", "imported", "verified"});
}

}  // namespace

// ---- gates

base::Result<std::string> source_allowed(fw::App& app, const fw::Window& window) {
  if (!desktop_startup::source_enabled(app)) return fail("MIGRATION_REQUIRES_COLD_START");
  if (window.label() != desktop_startup::SOURCE_LABEL) return fail("MIGRATION_REQUIRES_COLD_START");
  if (business_window_exists(app)) return fail("MIGRATION_REQUIRES_COLD_START");
  std::string base_url = desktop::current_base_url(app);
  auto url = window.webview().url();
  if (!url) return fail("MIGRATION_CALLER_DENIED");
  auto parsed = base::Url::parse(*url);
  if (!parsed || parsed->origin() != base_url || parsed->path() != "/desktop-migration" || parsed->query() ||
      parsed->fragment())
    return fail("MIGRATION_CALLER_DENIED");
  return base_url;
}

base::Status target_allowed(fw::App& app, const fw::Window& window) {
  if (business_window_exists(app)) return fail("MIGRATION_REQUIRES_COLD_START");
  auto url = window.webview().url();
  if (!url || window.label() != desktop_startup::TARGET_LABEL) return fail("MIGRATION_CALLER_DENIED");
  auto parsed = base::Url::parse(*url);
  // Port and user information are refused too: the window's own address has neither.
  if (!parsed || parsed->scheme() != config::LOCAL_BUNDLE_SCHEME || !parsed->has_host() ||
      parsed->host() != "localhost" || parsed->port() || !parsed->username().empty() || !parsed->password().empty() ||
      parsed->path() != desktop_startup::TARGET_PATH || parsed->query() || parsed->fragment())
    return fail("MIGRATION_CALLER_DENIED");
  return {};
}

// ---- staged files

base::Status append_chunk(base::FileSystem& fs, const std::filesystem::path& file, std::uint64_t offset,
                          std::span<const std::uint8_t> bytes, const std::string& sha256,
                          const std::optional<std::string>& digest) {
  if (bytes.size() > CHUNK_BYTES) return fail("MIGRATION_CHUNK_INVALID");
  if ((digest ? *digest : base::sha256_hex(bytes)) != sha256) return fail("MIGRATION_CHUNK_INVALID");
  // Appends land at the end, which is where the offset must be: the length is checked first
  // under the operation lock.
  auto fd = fs.open(file, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!fd) return fail("MIGRATION_WRITE_FAILED");
  base::ScopedFd closer(fs, *fd);
  auto info = fs.fstat(*fd);
  if (!info) return fail("MIGRATION_READ_FAILED");
  if (info->type != base::FileType::regular) return fail("MIGRATION_WRITE_FAILED");
  const std::uint64_t length = info->size;
  if (offset > length) return fail("MIGRATION_CHUNK_GAP");
  const std::string_view chunk(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (offset < length) {
    auto stored = fs.pread(*fd, offset, bytes.size());
    if (!stored || *stored != chunk) return fail("MIGRATION_CHUNK_CONFLICT");
    // An earlier write of these bytes may have failed its flush: answer only once they are.
    if (!chunk.empty() && !fs.fsync(*fd)) return fail("MIGRATION_WRITE_FAILED");
    return {};
  }
  if (chunk.empty()) return {};
  if (fs.write_all(*fd, chunk) && fs.fsync(*fd)) return {};
  // Back to the length before the call, so that the page's resend of this chunk can succeed.
  if (fs.ftruncate(*fd, length)) (void)fs.fsync(*fd);
  return fail("MIGRATION_WRITE_FAILED");
}

base::Result<std::string> read_chunk(base::FileSystem& fs, const std::filesystem::path& file, std::uint64_t offset,
                                     std::uint64_t length) {
  if (length > CHUNK_BYTES) return fail("MIGRATION_CHUNK_INVALID");
  auto fd = fs.open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return fail("MIGRATION_READ_FAILED");
  base::ScopedFd closer(fs, *fd);
  if (offset > UINT64_MAX - length) return fail("MIGRATION_CHUNK_INVALID");
  auto info = fs.fstat(*fd);
  if (!info || info->type != base::FileType::regular) return fail("MIGRATION_READ_FAILED");
  if (offset + length > info->size) return fail("MIGRATION_CHUNK_INVALID");
  auto bytes = fs.pread(*fd, offset, static_cast<std::size_t>(length));
  if (!bytes || bytes->size() != length) return fail("MIGRATION_READ_FAILED");
  return std::move(*bytes);
}

bool valid_descriptor(const ManifestDescriptor& d) {
  if (d.size < 1 || d.size > MAX_DESCRIPTOR_SIZE || d.sha256.size() != 64) return false;
  for (char c : d.sha256)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// ---- source commands

base::Result<Json> desktop_migration_begin(fw::App& app, fw::Window& window, const std::string& owner_id,
                                           const Json& local_session) {
  auto& state = migration_state(app);
  std::lock_guard operation(state.operation_lock);
  // The chunks of the run this one replaces land first.
  state.chunk_writes->drain();
  auto base_url = source_allowed(app, window);
  if (!base_url) return base::err(base_url.error());
  auto root = storage_root(app);
  if (!root) return base::err(root.error());
  // A marker that cannot be examined counts as there: an activated host never exports again.
  if (presence(*state.fs, *root / ACTIVATED_FILE) != Presence::absent) return fail("MIGRATION_TARGET_ALREADY_ACTIVE");
  if (!run_identity_acceptable(owner_id, *base_url, local_session)) return fail("MIGRATION_IDENTITY_INVALID");
  Pending record;
  record.owner_id = owner_id;
  record.source_origin = *base_url;
  record.local_session = local_session;
  record.phase = "exporting";
  auto id = random_id(app);
  if (!id) return base::err(id.error());
  record.run_id = *id;
  auto dir = run_dir(app, record.run_id);
  if (!dir) return base::err(dir.error());
  if (!make_directories(*state.fs, *dir)) return fail("MIGRATION_STORAGE_UNAVAILABLE");
  if (auto saved = save_pending(app, record); !saved) return base::err(saved.error());
  return Json(record.run_id);
}

void desktop_migration_append(fw::App& app, fw::Window& window, const std::string& run_id, std::uint32_t file_id,
                              std::uint64_t offset, std::vector<std::uint8_t> bytes, std::string sha256,
                              std::function<void(base::Status)> done) {
  append_command(app, window, run_id, blob_name(file_id), offset, std::move(bytes), std::move(sha256),
                 "正在保存已有文件…", std::move(done));
}

void desktop_migration_append_manifest(fw::App& app, fw::Window& window, const std::string& run_id,
                                       std::uint64_t offset, std::vector<std::uint8_t> bytes, std::string sha256,
                                       std::function<void(base::Status)> done) {
  append_command(app, window, run_id, "manifest.part", offset, std::move(bytes), std::move(sha256),
                 "正在保存已有任务与同步记录…", std::move(done));
}

base::Status desktop_migration_stage(fw::App& app, fw::Window& window, const std::string& run_id,
                                     const ManifestDescriptor& descriptor) {
  auto call = open_run(app, window, Caller::source, run_id, {"exporting", "staged"});
  if (!call) return base::err(call.error());
  // The files are read once every chunk sent before this call has landed.
  migration_state(app).chunk_writes->drain();
  base::FileSystem& fs = *call->fs;
  const std::filesystem::path& dir = call->dir;
  if (!valid_descriptor(descriptor)) return fail("MIGRATION_MANIFEST_DESCRIPTOR_INVALID");

  const auto part = dir / "manifest.part";
  const auto final_file = dir / "manifest.json";
  const bool from_part = presence(fs, part) != Presence::absent;
  std::string text;
  {
    auto fd = fs.open(from_part ? part : final_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return fail("MIGRATION_READ_FAILED");
    base::ScopedFd closer(fs, *fd);
    auto info = fs.fstat(*fd);
    if (!info || info->type != base::FileType::regular) return fail("MIGRATION_READ_FAILED");
    if (info->size != descriptor.size) return fail("MIGRATION_MANIFEST_SIZE");
    if (info->size > MAX_MANIFEST_BYTES) return fail("MIGRATION_MANIFEST_INVALID");
    base::Sha256 hash;
    for (;;) {
      auto piece = fs.read(*fd, CHUNK_BYTES);
      if (!piece) return fail("MIGRATION_READ_FAILED");
      if (piece->empty()) break;
      if (text.size() + piece->size() > descriptor.size) return fail("MIGRATION_MANIFEST_SIZE");
      hash.update(*piece);
      text += *piece;
    }
    if (hash.finish_hex() != descriptor.sha256) return fail("MIGRATION_MANIFEST_HASH_MISMATCH");
  }
  base::json::ParseOptions options;
  options.max_depth = MAX_JSON_DEPTH;
  auto manifest = base::json::parse(text, options);
  if (!manifest) return fail("MIGRATION_MANIFEST_INVALID");
  text.clear();
  if (auto valid = validate_files(fs, dir, *manifest, call->run.owner_id); !valid) return valid;

  if (from_part) {
    if (!fs.rename(part, final_file) || !sync_dir(fs, dir)) return fail("MIGRATION_WRITE_FAILED");
  }
  // The descriptor's write flushes the run directory, and with it the entries of every blob
  // file, before the record says "staged".
  Json d = Json::object();
  d["size"] = descriptor.size;
  d["sha256"] = descriptor.sha256;
  if (auto written = atomic_json(app, dir / "manifest-descriptor.json", d); !written) return written;
  Pending staged = std::move(call->run);
  staged.phase = "staged";
  return save_pending(app, std::move(staged));
}

// ---- target commands

base::Result<Json> desktop_migration_target_context(fw::App& app, fw::Window& window) {
  auto& state = migration_state(app);
  std::lock_guard operation(state.operation_lock);
  if (auto s = target_allowed(app, window); !s) return base::err(s.error());
  auto run = current_pending(app);
  if (!run) return base::err(run.error());
  auto boot = boot_id(app);
  if (!boot) return base::err(boot.error());
  Json out = Json::object();
  out["runId"] = run->run_id;
  out["phase"] = run->phase;
  out["canVerify"] = run->imported_boot_id.has_value() && *run->imported_boot_id != *boot;
  return out;
}

base::Status desktop_migration_imported(fw::App& app, fw::Window& window, const std::string& run_id) {
  auto call = open_run(app, window, Caller::target, run_id);
  if (!call) return base::err(call.error());
  Pending& run = call->run;
  auto boot = boot_id(app);
  if (!boot) return base::err(boot.error());
  if (run.phase != "staged") return fail("MIGRATION_PHASE_INVALID");
  run.phase = "imported";
  run.imported_boot_id = *boot;
  return save_pending(app, std::move(run));
}

base::Status desktop_migration_verified(fw::App& app, fw::Window& window, const std::string& run_id) {
  auto call = open_run(app, window, Caller::target, run_id);
  if (!call) return base::err(call.error());
  Pending& run = call->run;
  auto boot = boot_id(app);
  if (!boot) return base::err(boot.error());
  if ((run.phase != "imported" && run.phase != "verified") || !run.imported_boot_id || *run.imported_boot_id == *boot)
    return fail("MIGRATION_RESTART_REQUIRED");
  Json identity = Json::object();
  identity["schemaVersion"] = 1;
  identity["revoked"] = false;
  identity["ownerId"] = run.owner_id;
  identity["sourceOrigin"] = run.source_origin;
  identity["localSession"] = run.local_session;
  identity["runId"] = run.run_id;
  if (!valid_qualification(identity, desktop::current_base_url(app))) return fail("MIGRATION_IDENTITY_INVALID");
  auto root = storage_root(app);
  if (!root) return base::err(root.error());
  Json activated = Json::object();
  activated["schemaVersion"] = 1;
  activated["runId"] = run_id;
  if (auto s = atomic_json(app, *root / ACTIVATED_FILE, activated); !s) return s;
  run.phase = "verified";
  if (auto s = save_pending(app, std::move(run)); !s) return s;
  return atomic_json(app, *root / QUALIFICATION_FILE, identity);
}

base::Result<Json> desktop_migration_read_manifest(fw::App& app, fw::Window& window, const std::string& run_id) {
  auto call = readable_run(app, window, run_id);
  if (!call) return base::err(call.error());
  auto text = read_regular(*call->fs, call->dir / "manifest-descriptor.json", MAX_DESCRIPTOR_BYTES, true);
  if (!text) return fail("MIGRATION_READ_FAILED");
  base::json::ParseOptions options;
  options.reject_duplicate_keys = true;  // a member given twice is no descriptor
  options.max_depth = MAX_JSON_DEPTH;
  auto parsed = base::json::parse(*text, options);
  if (!parsed) return fail("MIGRATION_MANIFEST_INVALID");
  auto descriptor = decode_manifest_descriptor(*parsed);
  if (!descriptor) return fail("MIGRATION_MANIFEST_INVALID");
  Json out = Json::object();
  out["size"] = descriptor->size;
  out["sha256"] = descriptor->sha256;
  return out;
}

base::Result<std::string> desktop_migration_read_manifest_chunk(fw::App& app, fw::Window& window,
                                                                const std::string& run_id, std::uint64_t offset,
                                                                std::uint64_t length) {
  auto call = readable_run(app, window, run_id);
  if (!call) return base::err(call.error());
  return read_chunk(*call->fs, call->dir / "manifest.json", offset, length);
}

base::Result<std::string> desktop_migration_read_chunk(fw::App& app, fw::Window& window, const std::string& run_id,
                                                       std::uint32_t file_id, std::uint64_t offset,
                                                       std::uint64_t length) {
  auto call = readable_run(app, window, run_id);
  if (!call) return base::err(call.error());
  if (length > CHUNK_BYTES) return fail("MIGRATION_CHUNK_INVALID");
  return read_chunk(*call->fs, call->dir / blob_name(file_id), offset, length);
}

}  // namespace desktop_migration

// The offline migration's storage, run record, staged files and local identity
// (`desktop_migration`). Every file goes through the migration state's file-system seam, so a
// test can fail any step; every error is the upper-case code that the command answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/result.h"
#include "framework/app.h"
#include "startup/manifest_checks.h"
#include "startup/record_rules.h"
#include "startup/records.h"
#include "startup/states.h"

namespace desktop_migration {

using Json = base::json::Json;

inline constexpr std::uint64_t MAX_DESCRIPTOR_BYTES = 4096;
// The staged manifest is read whole and parsed in memory, up to this size.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 256ull << 20;
inline constexpr std::uint64_t MAX_DESCRIPTOR_SIZE = 9'007'199'254'740'991ull;

inline constexpr const char* PENDING_FILE = "pending.json";
inline constexpr const char* ACTIVATED_FILE = "activated.json";
inline constexpr const char* QUALIFICATION_FILE = "qualification.json";

// ---- storage (any thread)

DesktopMigrationState& migration_state(const fw::App& app);
base::FileSystem& fs_of(const fw::App& app);

// The application data folder joined with "desktop-offline"; nothing is created.
base::Result<std::filesystem::path> storage_root(const fw::App& app);

// What examining a path found. Only "does not exist" is absence; any other error is
// `unknown`, which no caller treats as absent.
enum class Presence { absent, present, unknown };
Presence presence(base::FileSystem& fs, const std::filesystem::path& path);

// The whole of a regular file of at most `cap` bytes (links followed unless `no_follow`).
// Anything else (a directory, a FIFO, a larger file, an I/O error) is an error.
base::Result<std::string> read_regular(base::FileSystem& fs, const std::filesystem::path& path, std::uint64_t cap,
                                       bool no_follow = false);

// Creates `dir` and its missing ancestors, flushing the parent of each one it made.
base::Status make_directories(base::FileSystem& fs, const std::filesystem::path& dir);

// Flushes a directory: opened read-only, synced, closed in every case.
base::Status sync_dir(base::FileSystem& fs, const std::filesystem::path& dir);

// Writes `value` compactly to `target` through a fresh temporary file beside it, synced and
// renamed over the target, then flushes the directory. `renamed` tells, also on failure,
// whether the target already holds the new content.
base::Status atomic_json(const fw::App& app, const std::filesystem::path& target, const Json& value,
                         bool* renamed = nullptr);

// root/"staging"/run_id, for a run id of exactly 32 hexadecimal digits (either case);
// otherwise "MIGRATION_INVALID_RUN".
base::Result<std::filesystem::path> run_path(const std::filesystem::path& root, std::string_view run_id);

// Two lowercase hexadecimal digits per byte, appended to `out`.
void lower_hex(std::span<const std::uint8_t> bytes, std::string& out);
// 32 lowercase hexadecimal digits from 16 bytes of the random source, or
// "MIGRATION_RANDOM_UNAVAILABLE".
base::Result<std::string> random_id(const fw::App& app);
// This instance's boot id, made once; a failure at the first use stays.
base::Result<std::string> boot_id(const fw::App& app);

// ---- the run record (its text form and the identity's rules: startup/record_rules.h)

// The cached run record (loaded once), checked against the base URL.
base::Result<Pending> current_pending(const fw::App& app);
// The same, for the run the page names.
base::Result<Pending> pending(const fw::App& app, const std::string& run_id);
// Writes the record durably, then caches it (also after a failure once the file is renamed).
base::Status save_pending(const fw::App& app, Pending record);

// ---- the start-up plan

enum class StartupPlan : std::uint8_t { ExportSource, ImportStaged, VerifyImport, OpenLocal, OpenLocked };
// Reads the folder and names the plan; changes nothing.
base::Result<StartupPlan> startup_plan(const fw::App& app);

// ---- the local identity

base::Result<Json> local_qualification(const fw::App& app);
// The in-memory revocation first, then the revoked form on disk.
base::Status revoke_local_identity(const fw::App& app);
// Writes the identity of a committed login.
base::Status restore_login_qualification(const fw::App& app, const std::string& owner_id, const Json& session,
                                         const std::string& run_id);
// Drops the pending run's record; refused once a migrated copy was activated.
base::Status abandon_source_snapshot(fw::App& app);

// ---- staged files

// Appends one chunk at `offset` of `file` (see the source commands). `digest`, when given, is
// the chunk's digest made beforehand (in lowercase hexadecimal).
base::Status append_chunk(base::FileSystem& fs, const std::filesystem::path& file, std::uint64_t offset,
                          std::span<const std::uint8_t> bytes, const std::string& sha256,
                          const std::optional<std::string>& digest = std::nullopt);
// Exactly `length` bytes at `offset`, or an error.
base::Result<std::string> read_chunk(base::FileSystem& fs, const std::filesystem::path& file, std::uint64_t offset,
                                     std::uint64_t length);
bool valid_descriptor(const ManifestDescriptor& d);

// ---- gates of the migration pages (main)

// The base URL when the caller is the migration source page of this export launch.
base::Result<std::string> source_allowed(fw::App& app, const fw::Window& window);
base::Status target_allowed(fw::App& app, const fw::Window& window);

// ---- commands (main)

base::Result<Json> desktop_migration_begin(fw::App& app, fw::Window& window, const std::string& owner_id,
                                           const Json& local_session);
// The checks on the run on the main thread; the chunk is written and flushed off it, and
// `done` answers (from the chunk writer's thread).
void desktop_migration_append(fw::App& app, fw::Window& window, const std::string& run_id, std::uint32_t file_id,
                              std::uint64_t offset, std::vector<std::uint8_t> bytes, std::string sha256,
                              std::function<void(base::Status)> done);
void desktop_migration_append_manifest(fw::App& app, fw::Window& window, const std::string& run_id,
                                       std::uint64_t offset, std::vector<std::uint8_t> bytes, std::string sha256,
                                       std::function<void(base::Status)> done);
base::Status desktop_migration_stage(fw::App& app, fw::Window& window, const std::string& run_id,
                                     const ManifestDescriptor& descriptor);
base::Result<Json> desktop_migration_target_context(fw::App& app, fw::Window& window);
base::Status desktop_migration_imported(fw::App& app, fw::Window& window, const std::string& run_id);
base::Status desktop_migration_verified(fw::App& app, fw::Window& window, const std::string& run_id);
base::Result<Json> desktop_migration_read_manifest(fw::App& app, fw::Window& window, const std::string& run_id);
// The bytes as an encoded JSON array.
base::Result<std::string> desktop_migration_read_manifest_chunk(fw::App& app, fw::Window& window,
                                                                const std::string& run_id, std::uint64_t offset,
                                                                std::uint64_t length);
base::Result<std::string> desktop_migration_read_chunk(fw::App& app, fw::Window& window, const std::string& run_id,
                                                       std::uint32_t file_id, std::uint64_t offset,
                                                       std::uint64_t length);

}  // namespace desktop_migration

/*
 * Checks a parsed manifest against one owner and against the blob files in a directory, stopping
 * at the first mismatch with its error code. Cheap checks on the manifest's own fields come first,
 * then each blob is opened, measured and read back chunk by chunk to compare digests. Nothing is
 * written, so a failed check can be repeated. The stage command drains the chunk writer before
 * calling this, and marks the run "staged" only after it succeeds.
 */
#include "startup/manifest_checks.h"

#include <fcntl.h>

#include <array>
#include <optional>

#include "base/sha256.h"
#include "startup/fail.h"
#include "startup/record_rules.h"

namespace desktop_migration {

namespace {

constexpr std::array<const char*, 15> REQUIRED_TABLES = {"events",
                                                         "calendars",
                                                         "localThings",
                                                         "localThingAttachmentBlobs",
                                                         "localThingsSyncMeta",
                                                         "noteConflictCopies",
                                                         "localThingsSyncBase",
                                                         "localThingLifecycleOps",
                                                         "localThingArchives",
                                                         "localSyncAccountMeta",
                                                         "localAccountSwitchStash",
                                                         "localAttachmentDeletions",
                                                         "agentCreateApplied",
                                                         "sessions",
                                                         "messages"};
constexpr const char* OWNER_KEY = "tamblor-local-tbthings:owner";

// A JSON number written as an integer 0 .. 2^64 - 1.
std::optional<std::uint64_t> unsigned_of(const Json* v) {
  if (!v || !v->is_number_unsigned()) {
    // A value held as a signed integer still counts when it is not negative; -1, a fraction, a
    // string or a missing member gives nullopt.
    if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
    return std::nullopt;
  }
  return v->get<std::uint64_t>();
}

}  // namespace

std::string blob_name(std::uint64_t id) { return "blob-" + std::to_string(id) + ".bin"; }

base::Status validate_files(base::FileSystem& fs, const std::filesystem::path& dir, const Json& manifest,
                            const std::string& owner_id) {
  const Json* schema = member(manifest, "schemaVersion");
  const Json* database = member(manifest, "databaseVersion");
  // The type test refuses 1.0 as well as "1"; only an integer passes.
  if (!schema || !schema->is_number_integer() || *schema != 1) return fail("MIGRATION_MANIFEST_INVALID");
  if (!database || !database->is_number_integer() || *database != 180) return fail("MIGRATION_MANIFEST_INVALID");
  if (!string_equals(member(manifest, "ownerId"), owner_id)) return fail("MIGRATION_MANIFEST_INVALID");
  const Json* storage = member(manifest, "localStorage");
  // The owner must also match inside the exported local storage, so a manifest whose two owner
  // entries differ is refused.
  if (!storage || !storage->is_object() || !string_equals(member(*storage, OWNER_KEY), owner_id))
    return fail("MIGRATION_MANIFEST_INVALID");
  const Json* tables = member(manifest, "tables");
  if (!tables || !tables->is_array()) return fail("MIGRATION_MANIFEST_INVALID");
  for (const char* name : REQUIRED_TABLES) {
    bool found = false;
    // Extra tables and repeated names pass; only a missing name fails.
    for (const auto& t : *tables) found = found || string_equals(member(t, "name"), name);
    if (!found) return fail("MIGRATION_TABLE_MISSING");
  }
  const Json* blobs = member(manifest, "blobs");
  if (!blobs || !blobs->is_array()) return fail("MIGRATION_MANIFEST_INVALID");
  for (std::size_t i = 0; i < blobs->size(); ++i) {
    const Json& blob = (*blobs)[i];
    auto id = unsigned_of(member(blob, "id"));
    // Ids must equal their position, which rules out gaps, duplicates and reordering: three blobs
    // must carry 0, 1, 2. An empty list passes.
    if (!id || *id != i) return fail("MIGRATION_BLOB_INVALID");
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO from hanging the open until
    // the type check below rejects it.
    auto fd = fs.open(dir / blob_name(i), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return fail("MIGRATION_BLOB_MISSING");
    base::ScopedFd closer(fs, *fd);
    auto size = unsigned_of(member(blob, "size"));
    if (!size) return fail("MIGRATION_BLOB_INVALID");
    auto info = fs.fstat(*fd);
    if (!info || info->type != base::FileType::regular) return fail("MIGRATION_READ_FAILED");
    if (info->size != *size) return fail("MIGRATION_BLOB_SIZE");
    const Json* chunks = member(blob, "chunks");
    // Even an empty blob needs a chunk: offset 0, size 0 and the digest of no bytes.
    if (!chunks || !chunks->is_array() || chunks->empty()) return fail("MIGRATION_BLOB_INVALID");
    // Bytes verified so far, never above `size`, so the subtraction below cannot wrap. For a size
    // of 300000, chunks of 262144 and 37856 must have offsets 0 and 262144.
    std::uint64_t running = 0;
    for (const auto& chunk : *chunks) {
      auto offset = unsigned_of(member(chunk, "offset"));
      if (!offset || *offset != running) return fail("MIGRATION_CHUNK_GAP");
      auto chunk_size = unsigned_of(member(chunk, "size"));
      if (!chunk_size || *chunk_size > CHUNK_BYTES) return fail("MIGRATION_CHUNK_INVALID");
      // The file is read front to back; its length matched `size`, so a chunk beyond it fails.
      if (*chunk_size > *size - running) return fail("MIGRATION_READ_FAILED");
      auto bytes = fs.pread(*fd, running, static_cast<std::size_t>(*chunk_size));
      if (!bytes || bytes->size() != *chunk_size) return fail("MIGRATION_READ_FAILED");
      if (!string_equals(member(chunk, "sha256"), base::sha256_hex(*bytes))) return fail("MIGRATION_CHUNK_INVALID");
      running += *chunk_size;
    }
    // Catches a list that ends early: with only the first of those chunks, 262144 is not 300000.
    if (running != *size) return fail("MIGRATION_BLOB_SIZE");
  }
  return {};
}

}  // namespace desktop_migration

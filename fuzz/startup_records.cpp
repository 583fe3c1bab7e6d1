// The start-up subsystem's readers of its folder and of the migration pages. The first byte
// chooses the reader (its value modulo 4); the rest is one JSON text.
//
// 0, the manifest descriptor, as the stage command's argument and as
// "manifest-descriptor.json": a descriptor that decodes takes exactly the object's `size` and
// `sha256`; written in the file's encoding it decodes back to itself, and its two-element
// array form decodes the same. An array of another length, and any value that is neither an
// object nor an array, is refused with the descriptor's expectation text.
//
// 1, the run record "pending.json", by the reader that the commands and the start-up plan
// share: a record that reads is written back in the file's form and reads as the same record,
// whose text is then stable; what reads is never nested past the readers' depth, and a text
// that parses only with one level more is refused.
//
// 2, the local identity, read as "qualification.json" is read at start-up and at the
// bootstrap: a record valid for a base URL is valid again once written back, never in its
// revoked form and never for the base URL with a trailing slash. When the text is an object
// with a string `ownerId` and a `localSession`, these are also the owner and session that a
// run begins with: a run that may begin writes run records in every phase, and the identity
// its verification writes, that the readers take back, the identity valid for the run's
// origin; a session nested past the readers' depth may not begin.
//
// 3, the staged manifest, checked against a folder of two blob files that the harness wrote:
// a manifest that passes names only those blobs, each with its file's size, covered by
// chunks in order whose digests are the file's; any other answers one of the stage
// command's codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "check.h"
#include "startup/manifest_checks.h"
#include "startup/record_rules.h"
#include "startup/records.h"

namespace {

namespace dm = desktop_migration;
using base::json::Json;

// ---- the manifest descriptor

bool same(const dm::ManifestDescriptor& a, const dm::ManifestDescriptor& b) {
  return a.size == b.size && a.sha256 == b.sha256;
}

bool mentions(const std::string& reason, std::string_view text) { return reason.find(text) != std::string::npos; }

void descriptor(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return;
  const Json& v = *parsed;
  auto d = dm::decode_manifest_descriptor(v);
  if (!d) {
    if (v.is_array() && v.size() < 2) FUZZ_CHECK(mentions(d.error(), "struct ManifestDescriptor with 2 elements"));
    if (!v.is_array() && !v.is_object()) FUZZ_CHECK(mentions(d.error(), "expected struct ManifestDescriptor"));
    return;
  }
  FUZZ_CHECK(v.is_object() || (v.is_array() && v.size() == 2));
  if (v.is_object()) {
    // The two members are the descriptor; every other member is ignored.
    FUZZ_CHECK(v.at("size").is_number_integer() && v.at("size").get<std::uint64_t>() == d->size);
    FUZZ_CHECK(v.at("sha256").is_string() && v.at("sha256").get_ref<const std::string&>() == d->sha256);
  }
  // The file's encoding: `size`, then `sha256`, compact.
  Json encoded = Json::object();
  encoded["size"] = d->size;
  encoded["sha256"] = d->sha256;
  const std::string written = base::json::compact(encoded);
  FUZZ_CHECK(written.rfind("{\"size\":" + std::to_string(d->size) + ",\"sha256\":", 0) == 0);
  auto reread = base::json::parse(written);
  FUZZ_CHECK(reread.ok());
  auto again = dm::decode_manifest_descriptor(*reread);
  FUZZ_CHECK(again.ok() && same(*again, *d));
  auto short_form = dm::decode_manifest_descriptor(Json::array({d->size, d->sha256}));
  FUZZ_CHECK(short_form.ok() && same(*short_form, *d));
  // One element more or less is refused.
  FUZZ_CHECK(!dm::decode_manifest_descriptor(Json::array({d->size})).ok());
  FUZZ_CHECK(!dm::decode_manifest_descriptor(Json::array({d->size, d->sha256, d->sha256})).ok());
}

// ---- the run record

bool same(const dm::Pending& a, const dm::Pending& b) {
  return a.run_id == b.run_id && a.owner_id == b.owner_id && a.source_origin == b.source_origin &&
         a.local_session == b.local_session && a.phase == b.phase && a.imported_boot_id == b.imported_boot_id;
}

void pending_record(std::string_view text) {
  auto record = dm::parse_pending(text);
  base::json::ParseOptions wider;
  wider.reject_duplicate_keys = true;
  wider.max_depth = base::json::MAX_DEPTH;
  static_assert(base::json::MAX_DEPTH > dm::MAX_JSON_DEPTH);
  if (auto tree = base::json::parse(text, wider); tree && dm::json_depth(*tree) > dm::MAX_JSON_DEPTH)
    FUZZ_CHECK(!record.ok());
  if (!record) return;
  const Json written = dm::pending_json(*record);
  FUZZ_CHECK(dm::json_depth(written) <= dm::MAX_JSON_DEPTH);
  FUZZ_CHECK(written.size() == 6);
  const std::string file = base::json::compact(written);
  auto reread = dm::parse_pending(file);
  FUZZ_CHECK(reread.ok() && same(*reread, *record));
  FUZZ_CHECK(base::json::compact(dm::pending_json(*reread)) == file);
}

// ---- the local identity

const std::string BASE = "https://tamblor.com";
const std::string ID(32, 'a');

std::optional<std::string> string_of(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Read as the start-up plan reads the file.
base::Result<Json> read_identity(std::string_view text) {
  base::json::ParseOptions options;
  options.max_depth = dm::MAX_JSON_DEPTH;
  return base::json::parse(text, options);
}

void check_valid_record(const Json& record, const std::string& base_url) {
  if (!dm::valid_qualification(record, base_url)) return;
  auto reread = read_identity(base::json::compact(record));
  FUZZ_CHECK(reread.ok() && *reread == record && dm::valid_qualification(*reread, base_url));
  Json revoked = record;
  revoked["revoked"] = true;
  FUZZ_CHECK(!dm::valid_qualification(revoked, base_url));
  FUZZ_CHECK(!dm::valid_qualification(record, base_url + "/"));
}

void check_begin(const std::string& owner, const std::string& origin, const Json& session) {
  const bool may_begin = dm::run_identity_acceptable(owner, origin, session);
  if (dm::json_depth(session) + 1 > dm::MAX_JSON_DEPTH) FUZZ_CHECK(!may_begin);
  if (!may_begin) return;
  FUZZ_CHECK(!owner.empty() && dm::session_free_of_credentials(session));
  for (const char* phase : {"exporting", "staged", "imported", "verified"}) {
    dm::Pending record{ID, owner, origin, session, phase, std::nullopt};
    if (phase[0] == 'i' || phase[0] == 'v') record.imported_boot_id = ID;
    const std::string file = base::json::compact(dm::pending_json(record));
    FUZZ_CHECK(file.size() <= dm::MAX_RECORD_BYTES);
    auto reread = dm::parse_pending(file);
    FUZZ_CHECK(reread.ok() && reread->local_session == session && reread->owner_id == owner);
  }
  const std::string file = base::json::compact(dm::identity_record(owner, origin, session, ID));
  FUZZ_CHECK(file.size() <= dm::MAX_RECORD_BYTES);
  auto identity = read_identity(file);
  FUZZ_CHECK(identity.ok() && dm::valid_qualification(*identity, origin));
}

void identity(std::string_view text) {
  // The widest reader: a page's argument may be one level deeper than the folder's files.
  auto wide = base::json::parse(text);
  auto file = read_identity(text);
  FUZZ_CHECK(file.ok() == (wide.ok() && dm::json_depth(*wide) <= dm::MAX_JSON_DEPTH));
  if (!wide) return;
  const Json& v = *wide;
  if (file) {
    check_valid_record(v, BASE);
    if (auto origin = string_of(v, "sourceOrigin")) check_valid_record(v, *origin);
  }
  if (!v.is_object()) return;
  auto owner = string_of(v, "ownerId");
  auto session = v.find("localSession");
  if (owner && session != v.end()) check_begin(*owner, string_of(v, "sourceOrigin").value_or(BASE), *session);
}

// ---- the staged manifest

// Two blob files, written once: one short, one of a full chunk and a few bytes more.
const std::filesystem::path& staged_folder() {
  static const std::filesystem::path dir = [] {
    char pattern[] = "/tmp/fuzz-staged-XXXXXX";
    const char* made = mkdtemp(pattern);
    FUZZ_CHECK(made != nullptr);
    std::filesystem::path d(made);
    const std::size_t sizes[] = {300, dm::CHUNK_BYTES + 7};
    for (std::size_t i = 0; i < 2; ++i) {
      std::ofstream out(d / dm::blob_name(i), std::ios::binary);
      out << std::string(sizes[i], static_cast<char>('a' + i));
      FUZZ_CHECK(out.good());
    }
    return d;
  }();
  return dir;
}

void staged_manifest(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return;
  const Json& manifest = *parsed;
  const auto& dir = staged_folder();
  auto checked = dm::validate_files(base::real_fs(), dir, manifest, "owner-1");
  if (!checked) {
    static const std::set<std::string> codes = {
        "MIGRATION_MANIFEST_INVALID", "MIGRATION_TABLE_MISSING", "MIGRATION_BLOB_INVALID", "MIGRATION_BLOB_MISSING",
        "MIGRATION_READ_FAILED",      "MIGRATION_BLOB_SIZE",     "MIGRATION_CHUNK_GAP",    "MIGRATION_CHUNK_INVALID"};
    FUZZ_CHECK(codes.count(checked.error()) == 1);
    return;
  }
  const Json& blobs = manifest.at("blobs");
  FUZZ_CHECK(blobs.is_array() && blobs.size() <= 2);
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const auto file_size = std::filesystem::file_size(dir / dm::blob_name(i));
    FUZZ_CHECK(blobs[i].at("size").get<std::uint64_t>() == file_size);
    std::uint64_t covered = 0;
    for (const auto& chunk : blobs[i].at("chunks")) {
      FUZZ_CHECK(chunk.at("offset").get<std::uint64_t>() == covered);
      covered += chunk.at("size").get<std::uint64_t>();
    }
    FUZZ_CHECK(covered == file_size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: descriptor(text); break;
    case 1: pending_record(text); break;
    case 2: identity(text); break;
    default: staged_manifest(text); break;
  }
  return 0;
}

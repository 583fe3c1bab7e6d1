// The local identity. The input is one JSON text, read as "qualification.json" is read at
// start-up and at the bootstrap: a record that is valid for a base URL is valid again once
// written back, never in its revoked form and never for the base URL with a trailing slash.
// When the text is an object with a string `ownerId` and a `localSession`, these are also
// the owner and session that a run begins with: a run that may begin writes run records in
// every phase, and the identity its verification writes, that the readers take back, the
// identity valid for the run's origin; a session nested past the readers' depth may not begin.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "check.h"
#include "startup/record_rules.h"

namespace {

namespace dm = desktop_migration;
using base::json::Json;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The widest reader: a page's argument may be one level deeper than the folder's files.
  auto wide = base::json::parse(text);
  auto file = read_identity(text);
  FUZZ_CHECK(file.ok() == (wide.ok() && dm::json_depth(*wide) <= dm::MAX_JSON_DEPTH));
  if (!wide) return 0;
  const Json& v = *wide;
  if (file) {
    check_valid_record(v, BASE);
    if (auto origin = string_of(v, "sourceOrigin")) check_valid_record(v, *origin);
  }
  if (!v.is_object()) return 0;
  auto owner = string_of(v, "ownerId");
  auto session = v.find("localSession");
  if (owner && session != v.end()) check_begin(*owner, string_of(v, "sourceOrigin").value_or(BASE), *session);
  return 0;
}

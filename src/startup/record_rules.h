// The records of the migration folder as text ("pending.json", "qualification.json") and the
// rules they are judged by. Pure functions on JSON, apart from the application and its files:
// the commands and the start-up plan read through them, and so can a harness on any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "startup/states.h"

namespace desktop_migration {

using Json = base::json::Json;

// The readers of the folder's JSON files refuse nesting beyond this.
inline constexpr std::size_t MAX_JSON_DEPTH = 127;
// "pending.json" and "qualification.json" are read whole up to this size; begin and restore
// refuse a record that would not fit.
inline constexpr std::uint64_t MAX_RECORD_BYTES = 1 << 20;

// The member `key` of an object, or none (absent, or `object` is not an object).
const Json* member(const Json& object, const char* key);
// `v` is a string equal to `s`.
bool string_equals(const Json* v, const std::string& s);

// Reads a run record by the file's rules; an error text when it is not one.
base::Result<Pending> parse_pending(std::string_view text);
Json pending_json(const Pending& p);

// The run's local session may enter the record: no credential anywhere in it (a key "token"
// or ending in "Token", at any depth).
bool session_free_of_credentials(const Json& session);
std::size_t json_depth(const Json& value);
// A record is a valid local identity for `base_url`.
bool valid_qualification(const Json& record, const std::string& base_url);
// The valid form of the identity, members in the file's order.
Json identity_record(const std::string& owner_id, const std::string& source_origin, const Json& local_session,
                     const std::string& run_id);

// What a run may begin with: the identity it will end in is valid for `source_origin`, and
// the run record and that identity stay within the readers' depth and size in every form
// they are written in. The record is longest once the import has added its boot id, so it is
// measured in that form: a record that fits only while exporting would be written at the
// import and then refused at the next launch.
bool run_identity_acceptable(const std::string& owner_id, const std::string& source_origin, const Json& local_session);

}  // namespace desktop_migration

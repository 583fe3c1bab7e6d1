/*
 * Converts run records between JSON text and Pending, and judges whether an identity may be used
 * for a given base URL. parse_pending and pending_json are two directions of one format, so a
 * field changed in one must change in the other. run_identity_acceptable builds a run's later
 * records in memory with identity_record and pending_json, then tests them with
 * valid_qualification and the size and depth limits. Nothing here keeps state or touches a file; a
 * refusal comes back as false, a null pointer or an error text.
 */
#include "startup/record_rules.h"

#include <algorithm>

namespace desktop_migration {

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool string_equals(const Json* v, const std::string& s) {
  return v && v->is_string() && v->get_ref<const std::string&>() == s;
}

namespace {

// Case-sensitive: "token" and "accessToken" match, "tokens" does not. The size test must come
// first, since size() - 5 wraps around for a shorter key and substr would throw.
bool names_credential(std::string_view key) {
  return key == "token" || (key.size() >= 5 && key.substr(key.size() - 5) == "Token");
}

base::Result<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return base::err(std::string("missing field `") + key + "`");
  if (!it->is_string()) return base::err(std::string("field `") + key + "` is not a string");
  return it->get<std::string>();
}

// Within the readers' limits as written.
bool readable(const Json& record) {
  // The record's own object counts as a level, so the local session inside it may nest at most 126
  // deep.
  return json_depth(record) <= MAX_JSON_DEPTH && base::json::compact(record).size() <= MAX_RECORD_BYTES;
}

}  // namespace

base::Result<Pending> parse_pending(std::string_view text) {
  base::json::ParseOptions options;
  options.reject_duplicate_keys = true;
  options.max_depth = MAX_JSON_DEPTH;
  auto parsed = base::json::parse(text, options);
  if (!parsed) return base::err(parsed.error());
  const Json& v = *parsed;
  if (!v.is_object()) return base::err(std::string("the run record is not an object"));
  Pending p;
  // These four must be strings, but their values are not judged: an unknown phase still parses and
  // is left to the callers that compare it.
  for (auto [key, out] : {std::pair{"runId", &p.run_id}, std::pair{"ownerId", &p.owner_id},
                          std::pair{"sourceOrigin", &p.source_origin}, std::pair{"phase", &p.phase}}) {
    auto s = string_member(v, key);
    if (!s) return base::err(s.error());
    *out = std::move(*s);
  }
  auto session = v.find("localSession");
  if (session == v.end()) return base::err(std::string("missing field `localSession`"));
  p.local_session = *session;
  // Absent and null both mean that no boot id is set. pending_json writes null for that case, so a
  // record reads back as it was written.
  if (auto boot = v.find("importedBootId"); boot != v.end() && !boot->is_null()) {
    if (!boot->is_string()) return base::err(std::string("field `importedBootId` is not a string"));
    p.imported_boot_id = boot->get<std::string>();
  }
  return p;
}

Json pending_json(const Pending& p) {
  Json out = Json::object();
  out["runId"] = p.run_id;
  out["ownerId"] = p.owner_id;
  out["sourceOrigin"] = p.source_origin;
  out["localSession"] = p.local_session;
  out["phase"] = p.phase;
  out["importedBootId"] = p.imported_boot_id ? Json(*p.imported_boot_id) : Json(nullptr);
  return out;
}

// Judges keys only, so a string value "token" is accepted; a scalar or null has no keys and
// passes.
bool session_free_of_credentials(const Json& session) {
  if (session.is_object()) {
    for (auto it = session.begin(); it != session.end(); ++it) {
      if (names_credential(it.key())) return false;
      if (!session_free_of_credentials(it.value())) return false;
    }
  } else if (session.is_array()) {
    for (const auto& v : session)
      if (!session_free_of_credentials(v)) return false;
  }
  return true;
}

// Counts container levels: a scalar gives 0, {} gives 1 and {"a":[1]} gives 2.
std::size_t json_depth(const Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& v : value) deepest = std::max(deepest, json_depth(v));
  return deepest + 1;
}

// A missing member counts as a mismatch. ownerId, localSession.user.id and
// localSession.session.userId must be the same non-empty string, which ties the session to its
// owner. Other members, such as runId, are not looked at.
bool valid_qualification(const Json& record, const std::string& base_url) {
  const Json* version = member(record, "schemaVersion");
  if (!version || !version->is_number_integer() || *version != 1) return false;
  const Json* revoked = member(record, "revoked");
  if (!revoked || !revoked->is_boolean() || revoked->get<bool>()) return false;
  if (!string_equals(member(record, "sourceOrigin"), base_url)) return false;
  const Json* owner = member(record, "ownerId");
  if (!owner || !owner->is_string() || owner->get_ref<const std::string&>().empty()) return false;
  const std::string& owner_id = owner->get_ref<const std::string&>();
  const Json* local = member(record, "localSession");
  if (!local) return false;
  const Json* user = member(*local, "user");
  if (!user || !string_equals(member(*user, "id"), owner_id)) return false;
  const Json* session = member(*local, "session");
  if (!session || !string_equals(member(*session, "userId"), owner_id)) return false;
  if (!session->is_object() || session->contains("token")) return false;
  // The identity never carries a credential, wherever the session object put it.
  return session_free_of_credentials(*local);
}

Json identity_record(const std::string& owner_id, const std::string& source_origin, const Json& local_session,
                     const std::string& run_id) {
  Json record = Json::object();
  record["schemaVersion"] = 1;
  record["revoked"] = false;
  record["ownerId"] = owner_id;
  record["sourceOrigin"] = source_origin;
  record["localSession"] = local_session;
  record["runId"] = run_id;
  return record;
}

bool run_identity_acceptable(const std::string& owner_id, const std::string& source_origin, const Json& local_session) {
  // Run ids and boot ids are always 32 digits.
  const std::string id(32, '0');
  const Json identity = identity_record(owner_id, source_origin, local_session, id);
  if (!valid_qualification(identity, source_origin) || !readable(identity)) return false;
  // Compared with a staged record without a boot id, this form is 32 bytes longer: the quoted id
  // takes 34 bytes where null takes 4, and "imported" is two letters longer than "staged".
  const Pending imported{id, owner_id, source_origin, local_session, "imported", id};
  return readable(pending_json(imported));
}

}  // namespace desktop_migration

// The upload's pure rules: the metadata limits, the chunk rule and the classification of the
// service's tRPC answers.
#include <limits>

#include "attachments/upload.h"

namespace desktop_attachment_upload {

namespace {

// Compares against ASCII ranges directly, so the locale has no say; dots, slashes, spaces and
// bytes above 0x7F fail.
bool id_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

bool valid_id(const std::string& s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (!id_byte(c)) return false;
  return true;
}

// The member at `path` of nested objects, or nullptr.
const Json* at(const Json& v, std::initializer_list<const char*> path) {
  // The returned pointer borrows from `v` and lasts only as long as that document stays alive and
  // unchanged. A member holding JSON null still gives a non-null pointer, so callers check the
  // type themselves.
  const Json* cur = &v;
  for (const char* key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// A non-negative integer below 2^53, written without sign, fraction or exponent.
bool accepted_number(const Json* v) {
  if (!v || !(v->is_number_unsigned() || v->is_number_integer())) return false;
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() < 0) return false;
  // The largest accepted value is 9007199254740991; a number parsed as floating point, such as
  // 1.0, was already refused above.
  return v->get<std::uint64_t>() < (1ull << 53);
}

}  // namespace

base::Status validate_metadata(const UploadMetadata& m) {
  const auto invalid = [] { return base::err("DESKTOP_UPLOAD_METADATA_INVALID"); };
  if (!valid_id(m.thing_id, 256) || !valid_id(m.attachment_id, 128)) return invalid();
  if (m.file_name.empty() || m.file_name.size() > 512) return invalid();
  if (m.content_type.size() > 256) return invalid();
  // Read as unsigned char, bytes from 0x80 up pass; as a signed char they would be negative and
  // fall under 0x20. An empty content type passes too.
  for (unsigned char c : m.content_type)
    if (c < 0x20 || c == 0x7F) return invalid();
  if (m.size > desktop_attachments::MAX_TRANSFER_BYTES) return invalid();
  return {};
}

base::Status validate_chunk(std::uint64_t size, std::uint64_t received, std::uint64_t offset,
                            const std::vector<std::uint8_t>& chunk) {
  const std::uint64_t n = chunk.size();
  // Chunks must arrive in order without gaps or repeats. The subtraction is tested before `offset
  // + n` so that the sum cannot wrap. With size 10 and received 6, a chunk of 4 at offset 6 fits,
  // while one of 5 would reach 11 and is refused.
  if (offset != received || n == 0 || n > desktop_attachments::MAX_CHUNK_BYTES ||
      offset > std::numeric_limits<std::uint64_t>::max() - n || offset + n > size)
    return base::err("DESKTOP_UPLOAD_CHUNK_INVALID");
  return {};
}

Json quota_details(const Json& error_json) {
  Json out = Json::object();
  const Json* data = at(error_json, {"data"});
  if (!data) return out;
  struct Kind {
    const char* key;
    const char* code;
    const char* count;
  };
  for (const Kind& k :
       {Kind{"attachmentQuota", "quotaExceeded", "used"}, Kind{"attachmentFileTooLarge", "fileTooLarge", "size"}}) {
    const Json* d = at(*data, {k.key});
    if (!d) continue;
    const Json* code = at(*d, {"code"});
    const Json* count = at(*d, {k.count});
    const Json* limit = at(*d, {"limit"});
    // One missing or malformed required field drops the whole kind, while a bad optional field
    // below is merely left out.
    if (!code || !code->is_string() || *code != k.code || !accepted_number(count) || !accepted_number(limit)) continue;
    Json member = Json::object();
    member["code"] = k.code;
    member[k.count] = count->get<std::uint64_t>();
    member["limit"] = limit->get<std::uint64_t>();
    for (const char* optional : {"bufferUsed", "bufferLimit"}) {
      const Json* v = at(*d, {optional});
      if (accepted_number(v)) member[optional] = v->get<std::uint64_t>();
    }
    out[k.key] = std::move(member);
  }
  return out;
}

base::Result<Json> classify_rpc_response(int status, const base::Result<Json>& body) {
  constexpr const char* REJECTED = "DESKTOP_REMOTE_AUTH_REJECTED";
  if (status == 403) {
    const Json* code = body ? at(*body, {"error", "json", "data", "code"}) : nullptr;
    const Json* error_json = body ? at(*body, {"error", "json"}) : nullptr;
    // A non-null `code` implies a non-null `error_json`, since its path runs through it; the short
    // circuit therefore guards the dereference. A 403 with accepted quota details falls through
    // and becomes the error text built below.
    if (!code || !code->is_string() || *code != "FORBIDDEN" || quota_details(*error_json).empty())
      return base::err(REJECTED);
  }
  if (status == 401) return base::err(REJECTED);
  if (!body) return base::err(body.error());
  // From here on the body is parsed. An error status whose body has an `error` member goes on, so
  // its details can be reported.
  if (status >= 400 && !at(*body, {"error"})) return base::err("DESKTOP_UPLOAD_AUTHORIZATION_FAILED");
  // Tested before the result and whatever the status, so a 200 carrying `error.json` still fails.
  if (const Json* error_json = at(*body, {"error", "json"})) {
    Json text = Json::object();
    const Json* message = at(*error_json, {"message"});
    const bool not_configured =
        message && message->is_string() &&
        message->get_ref<const std::string&>().find("ATTACHMENT_STORAGE_NOT_CONFIGURED") != std::string::npos;
    // The service's own message is never passed on, only one of these two codes.
    text["message"] = not_configured ? "ATTACHMENT_STORAGE_NOT_CONFIGURED" : "DESKTOP_UPLOAD_AUTHORIZATION_FAILED";
    text["data"] = quota_details(*error_json);
    return base::err(base::json::compact(text));
  }
  if (const Json* result = at(*body, {"result", "data", "json"})) return *result;
  return base::err("DESKTOP_UPLOAD_RESPONSE_INVALID");
}

}  // namespace desktop_attachment_upload

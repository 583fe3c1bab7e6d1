/*
 * Turns the JSON value a page passes into an UploadMetadata, from either an object with named
 * fields or an array of five positional values. Both forms hand each value to decode_into, which
 * chooses the member by its index in FIELDS, so a bad value gives the same error in either form.
 * The first error ends the decoding.
 */
#include "attachments/records.h"

#include <array>
#include <string_view>

namespace desktop_attachment_upload {

namespace {

namespace j = base::json;

// The order is a contract: it is the order of the array form, and decode_into takes indexes 0 to 3
// as the string members and 4 as `size`.
constexpr std::array<std::string_view, 5> FIELDS = {"thingId", "attachmentId", "fileName", "contentType", "size"};

// `size` refuses negative integers with the integer between backticks.
base::Result<std::uint64_t> decode_size(const j::Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)
    return base::err("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected u64");
  return j::decode_u64(v);
}

// Field `i` of the record from `v`.
base::Status decode_into(UploadMetadata& m, std::size_t i, const j::Json& v) {
  if (i == 4) {
    auto size = decode_size(v);
    if (!size) return base::err(std::move(size).error());
    m.size = *size;
    return {};
  }
  auto s = j::decode_string(v);
  if (!s) return base::err(std::move(s).error());
  std::string* out[] = {&m.thing_id, &m.attachment_id, &m.file_name, &m.content_type};
  *out[i] = std::move(*s);
  return {};
}

}  // namespace

base::Result<UploadMetadata> decode_upload_metadata(const j::Json& v) {
  UploadMetadata m;
  if (v.is_array()) {
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
      if (i >= v.size())
        return base::err("invalid length " + std::to_string(v.size()) +
                         ", expected struct UploadMetadata with 5 elements");
      if (auto d = decode_into(m, i, v[i]); !d) return base::err(std::move(d).error());
    }
    if (v.size() > FIELDS.size())
      return base::err("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    return m;
  }
  if (!v.is_object()) return base::err("invalid type: " + j::describe(v) + ", expected struct UploadMetadata");
  // Unknown keys are skipped. The first gap in FIELDS order is the one reported, so an object
  // holding only `size` answers missing field `thingId`.
  std::array<bool, 5> seen{};
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
      if (it.key() != FIELDS[i]) continue;
      if (auto d = decode_into(m, i, it.value()); !d) return base::err(std::move(d).error());
      seen[i] = true;
    }
  }
  for (std::size_t i = 0; i < FIELDS.size(); ++i)
    if (!seen[i]) return base::err("missing field `" + std::string(FIELDS[i]) + "`");
  return m;
}

}  // namespace desktop_attachment_upload

/*
 * Decodes a manifest descriptor given either as a two-element array or as an object, and returns
 * the error of the first part that fails.
 */
#include "startup/records.h"

namespace desktop_migration {

base::Result<ManifestDescriptor> decode_manifest_descriptor(const base::json::Json& v) {
  namespace j = base::json;
  ManifestDescriptor d;
  // The short form: [size, sha256].
  if (v.is_array()) {
    // The order is fixed: [5, "ab"] gives size 5 and sha256 "ab". A longer array is refused too,
    // so extra elements are not silently dropped.
    if (v.size() != 2)
      return base::err("invalid length " + std::to_string(v.size()) +
                       ", expected struct ManifestDescriptor with 2 elements");
    auto size = j::decode_u64(v[0]);
    if (!size) return base::err(size.error());
    auto sha = j::decode_string(v[1]);
    if (!sha) return base::err(sha.error());
    d.size = *size;
    d.sha256 = std::move(*sha);
    return d;
  }
  if (auto shape = j::expect_object(v, "ManifestDescriptor"); !shape) return base::err(shape.error());
  auto size = j::decode_field(v, "size", j::decode_u64);
  if (!size) return base::err(size.error());
  d.size = *size;
  auto sha = j::decode_field(v, "sha256", j::decode_string);
  if (!sha) return base::err(sha.error());
  d.sha256 = std::move(*sha);
  return d;
}

base::Result<ManifestDescriptor> decode_manifest_descriptor_text(std::string_view text) {
  // Repeats must be looked for in the raw text, because the parsed tree no longer shows them. If
  // object_members yields nothing, the parser and the decoder below decide alone.
  if (auto members = base::json::object_members(text)) {
    for (const auto& m : *members)
      if (m.repeated) return base::err("duplicate field `" + base::json::clip(m.key) + "`");
  }
  auto parsed = base::json::parse(text);
  if (!parsed) return base::err(std::move(parsed).error());
  return decode_manifest_descriptor(*parsed);
}

}  // namespace desktop_migration

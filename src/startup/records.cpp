#include "startup/records.h"

namespace desktop_migration {

base::Result<ManifestDescriptor> decode_manifest_descriptor(const base::json::Json& v) {
  namespace j = base::json;
  if (auto shape = j::expect_object(v, "ManifestDescriptor"); !shape) return base::err(shape.error());
  ManifestDescriptor d;
  auto size = j::decode_field(v, "size", j::decode_u64);
  if (!size) return base::err(size.error());
  d.size = *size;
  auto sha = j::decode_field(v, "sha256", j::decode_string);
  if (!sha) return base::err(sha.error());
  d.sha256 = std::move(*sha);
  return d;
}

}  // namespace desktop_migration

// Records that pages pass to the migration commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "commands/params.h"

namespace desktop_migration {

struct ManifestDescriptor {
  std::uint64_t size = 0;
  std::string sha256;
};

base::Result<ManifestDescriptor> decode_manifest_descriptor(const base::json::Json& v);
// The same from the JSON text the page wrote, which also refuses a member given twice (a
// tree keeps only its last value).
base::Result<ManifestDescriptor> decode_manifest_descriptor_text(std::string_view text);

}  // namespace desktop_migration

// The ManifestDescriptor parameter kind of the command table.
namespace commands {
template <>
struct Param<ParamType::manifest_descriptor> {
  using type = desktop_migration::ManifestDescriptor;
  static base::Result<type> decode(const Json& v) { return desktop_migration::decode_manifest_descriptor(v); }
  static base::Result<type> decode_text(std::string_view text, const fw::ByteParts&) {
    return desktop_migration::decode_manifest_descriptor_text(text);
  }
};
}  // namespace commands

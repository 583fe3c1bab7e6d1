// Records that pages pass to the migration commands.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "commands/params.h"

namespace desktop_migration {

struct ManifestDescriptor {
  std::uint64_t size = 0;
  std::string sha256;
};

base::Result<ManifestDescriptor> decode_manifest_descriptor(const base::json::Json& v);

}  // namespace desktop_migration

// The ManifestDescriptor parameter kind of the command table.
namespace commands {
template <>
struct Param<ParamType::manifest_descriptor> {
  using type = desktop_migration::ManifestDescriptor;
  static base::Result<type> decode(const Json& v) { return desktop_migration::decode_manifest_descriptor(v); }
};
}  // namespace commands

// Records that pages pass to the migration commands.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace desktop_migration {

struct ManifestDescriptor {
  std::uint64_t size = 0;
  std::string sha256;
};

base::Result<ManifestDescriptor> decode_manifest_descriptor(const base::json::Json& v);

}  // namespace desktop_migration

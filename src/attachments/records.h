// Records that pages pass to the attachment commands.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "commands/params.h"

namespace desktop_attachment_upload {

struct UploadMetadata {
  std::string thing_id;
  std::string attachment_id;
  std::string file_name;
  std::string content_type;
  std::uint64_t size = 0;
};

base::Result<UploadMetadata> decode_upload_metadata(const base::json::Json& v);

}  // namespace desktop_attachment_upload

// The UploadMetadata parameter kind of the command table.
namespace commands {
template <>
struct Param<ParamType::upload_metadata> {
  using type = desktop_attachment_upload::UploadMetadata;
  static base::Result<type> decode(const Json& v) { return desktop_attachment_upload::decode_upload_metadata(v); }
};
}  // namespace commands

// Records that pages pass to the attachment commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
// An upload chunk: a byte array read straight from the call's text, so that 256 KiB of bytes
// never become a tree of numbers.
template <>
struct Param<ParamType::upload_chunk> {
  using type = std::vector<std::uint8_t>;
  static constexpr bool byte_views = true;
  static base::Result<type> decode(const Json& v) { return base::json::decode_bytes(v); }
  static base::Result<type> decode_text(std::string_view text, const fw::ByteParts& parts) {
    return bytes_from_text(text, parts);
  }
};
}  // namespace commands

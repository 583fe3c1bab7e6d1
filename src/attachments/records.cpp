#include "attachments/records.h"

namespace desktop_attachment_upload {

base::Result<UploadMetadata> decode_upload_metadata(const base::json::Json& v) {
  namespace j = base::json;
  if (auto shape = j::expect_object(v, "UploadMetadata"); !shape) return base::err(shape.error());
  UploadMetadata m;
  for (auto [key, out] : {std::pair{"thingId", &m.thing_id}, std::pair{"attachmentId", &m.attachment_id},
                          std::pair{"fileName", &m.file_name}, std::pair{"contentType", &m.content_type}}) {
    auto s = j::decode_field(v, key, j::decode_string);
    if (!s) return base::err(s.error());
    *out = std::move(*s);
  }
  auto size = j::decode_field(v, "size", j::decode_u64);
  if (!size) return base::err(size.error());
  m.size = *size;
  return m;
}

}  // namespace desktop_attachment_upload

#include "attachments/commands.h"
#include "commands/registry.h"
#include "attachments/records.h"

namespace desktop_attachments {

void register_commands(commands::Registry& registry) {
  auto r = registry.owner<commands::Subsystem::attachments>();
  r.not_built<"desktop_attachment_upload_begin">();
  r.not_built<"desktop_attachment_upload_write">();
  r.not_built<"desktop_attachment_upload_finish">();
  r.not_built<"desktop_attachment_upload_cancel">();
  r.not_built<"desktop_attachment_begin">();
  r.not_built<"desktop_attachment_read">();
  r.not_built<"desktop_attachment_cancel">();
  r.not_built<"desktop_local_attachment_begin">();
  r.not_built<"desktop_local_attachment_write">();
  r.not_built<"desktop_local_attachment_finish">();
  r.not_built<"desktop_local_attachment_cancel">();
}

}  // namespace desktop_attachments

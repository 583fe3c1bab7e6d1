// The page commands of the attachment transfers.
#pragma once

namespace commands {
class Registry;
}

namespace desktop_attachments {

// Registers the 11 attachment commands: the download, upload and local-file functions of
// download.h, upload.h and local.h.
void register_commands(commands::Registry& registry);

}  // namespace desktop_attachments

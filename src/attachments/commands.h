// The page commands of the attachment transfers.
#pragma once

namespace commands {
class Registry;
}

namespace desktop_attachments {

// Registers the 11 attachment commands; none is built yet, each answers the subsystem's
// not-built error once its arguments decode.
void register_commands(commands::Registry& registry);

}  // namespace desktop_attachments

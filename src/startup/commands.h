// The page commands of the start-up plan, the offline migration and the local identity.
#pragma once

namespace commands {
class Registry;
}

namespace desktop_startup {

// Registers the 19 commands: the migration control page's status and its way out are built;
// the rest answer the subsystem's not-built error once their arguments decode.
void register_commands(commands::Registry& registry);

}  // namespace desktop_startup

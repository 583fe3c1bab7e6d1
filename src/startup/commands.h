// The page commands of the start-up plan, the offline migration and the local identity.
#pragma once

namespace commands {
class Registry;
}

namespace desktop_startup {

// Registers the 19 commands of the start-up plan, the migration and the local identity.
void register_commands(commands::Registry& registry);

}  // namespace desktop_startup

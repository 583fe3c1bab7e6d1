// The page commands of the Apple integrations (App Intents and the calendar import).
#pragma once

namespace commands {
class Registry;
}

namespace app_intents {

// Registers the six commands; none is built yet, each answers the subsystem's not-built
// error once its arguments decode.
void register_commands(commands::Registry& registry);

}  // namespace app_intents

// The page commands of the native API and session bridge.
#pragma once

namespace commands {
class Registry;
}

namespace desktop_http {

// Registers the bridge's 11 commands; none is built yet, each answers the bridge's
// not-built error once its arguments decode.
void register_commands(commands::Registry& registry);

}  // namespace desktop_http

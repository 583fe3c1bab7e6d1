// The page commands of the Apple integrations: the five App Intents commands of the main
// window and the calendar import.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "framework/app.h"
#include "framework/window.h"

namespace commands {
class Registry;
}

namespace app_intents {

// Binds the six commands to their handlers.
void register_commands(commands::Registry& registry);

// main: the calling window must be "main" and its page on the service's own origin (the
// remote web application); a page of the local bundle has an opaque origin and never passes.
base::Status check_window(const fw::App& app, const fw::Window& window);

// main: the five commands, each after check_window, on the process-wide queue.
base::Result<base::json::Json> desktop_intents_ready(const fw::App& app, const fw::Window& window,
                                                     const std::optional<std::string>& owner_id,
                                                     const std::string& session_id);
base::Status desktop_intents_validate(const fw::App& app, const fw::Window& window, const std::string& request_id,
                                      const std::string& owner_id, const std::string& session_id);
base::Status desktop_intents_resolve(const fw::App& app, const fw::Window& window, const std::string& request_id,
                                     const std::string& owner_id, const std::string& session_id,
                                     const base::json::Json& result);
base::Status desktop_intents_unready(const fw::App& app, const fw::Window& window, const std::string& session_id);

}  // namespace app_intents

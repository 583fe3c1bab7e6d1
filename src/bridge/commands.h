// The bridge's eleven page commands, each a plain function with typed parameters in the
// order of its row in the command table.
//
// The commands that wait (on the network or on a cookie store read) come in two forms:
// one that answers through a completion, called from the bridge's own thread once the work
// is done, so that no thread of the application's task pool waits for the network; and one
// that returns the answer, for a caller that may block (never the main thread, whose loop
// the work needs).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "bridge/records.h"
#include "framework/app.h"
#include "framework/bridge.h"
#include "framework/window.h"

namespace desktop_bridge {

using Json = base::json::Json;
using JsonAnswer = base::Result<Json>;
// The response record's JSON text with its body beside it (a 64 MiB body never becomes number
// text), or a code.
using EncodedAnswer = base::Result<fw::RawAnswer>;

using JsonDone = std::function<void(JsonAnswer)>;
using EncodedDone = std::function<void(EncodedAnswer)>;

// ---- bridged API requests
void desktop_http_request(fw::App& app, fw::Window& window, desktop_http::DesktopHttpRequest request, EncodedDone done);
EncodedAnswer desktop_http_request(fw::App& app, fw::Window& window, desktop_http::DesktopHttpRequest request);
// main
JsonAnswer desktop_http_cancel(fw::App& app, fw::Window& window, const std::string& request_id,
                               std::uint64_t generation);

// ---- login window (main)
JsonAnswer desktop_open_login(fw::App& app, fw::Window& window);
JsonAnswer desktop_login_context(fw::App& app, fw::Window& window);

// ---- login confirmation
void desktop_login_confirm(fw::App& app, fw::Window& window, JsonDone done);
JsonAnswer desktop_login_confirm(fw::App& app, fw::Window& window);

// ---- login hand-over
// main
JsonAnswer desktop_login_pending(fw::App& app, fw::Window& window);
// main
JsonAnswer desktop_login_lock(fw::App& app, fw::Window& window, std::uint64_t attempt_id);
void desktop_login_commit(fw::App& app, fw::Window& window, std::uint64_t attempt_id, std::string outcome,
                          JsonDone done);
JsonAnswer desktop_login_commit(fw::App& app, fw::Window& window, std::uint64_t attempt_id, std::string outcome);
void desktop_login_cancel(fw::App& app, fw::Window& window, std::uint64_t attempt_id, JsonDone done);
JsonAnswer desktop_login_cancel(fw::App& app, fw::Window& window, std::uint64_t attempt_id);

// ---- sync subscriptions
void desktop_sync_subscribe(fw::App& app, fw::Window& window, std::uint64_t generation, std::string subscription_id,
                            fw::PageChannel channel, JsonDone done);
JsonAnswer desktop_sync_subscribe(fw::App& app, fw::Window& window, std::uint64_t generation,
                                  std::string subscription_id, fw::PageChannel channel);
// main
JsonAnswer desktop_sync_unsubscribe(fw::App& app, fw::Window& window, std::uint64_t generation,
                                    const std::string& subscription_id);

}  // namespace desktop_bridge

namespace commands {
class Registry;
}

namespace desktop_http {

// Registers the bridge's 11 commands with the dispatcher's registry.
void register_commands(commands::Registry& registry);

}  // namespace desktop_http

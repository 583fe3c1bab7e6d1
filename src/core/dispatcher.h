// The command dispatcher: recognises the 79 command names, decodes each command's
// parameters in its order, and runs its handler on the main thread or as a task.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "attachments/records.h"
#include "base/json.h"
#include "base/result.h"
#include "bridge/records.h"
#include "core/commands.h"
#include "framework/app.h"
#include "framework/bridge.h"
#include "integrations/apple/records.h"
#include "shell/desktop_state.h"
#include "startup/records.h"

namespace core {

using Json = base::json::Json;

// What a handler answers on success.
struct Answer {
  enum class Kind { json, raw, none } kind = Kind::json;
  Json value;       // Kind::json
  std::string raw;  // Kind::raw: JSON text already encoded (byte arrays)

  static Answer null() { return {}; }
  static Answer of(Json v) { return {Kind::json, std::move(v), {}}; }
  static Answer raw_json(std::string text) { return {Kind::raw, nullptr, std::move(text)}; }
  // The call is never answered (the application restarts).
  static Answer nothing() { return {Kind::none, nullptr, {}}; }
};

using Outcome = base::Result<Answer>;

// One decoded keyed parameter.
using Arg = std::variant<std::monostate, std::string, std::uint64_t, std::uint32_t, bool, std::vector<std::uint8_t>,
                         std::vector<std::string>, Json, std::optional<std::string>, std::optional<std::uint64_t>,
                         desktop_http::DesktopHttpRequest, desktop_attachment_upload::UploadMetadata,
                         desktop_migration::ManifestDescriptor, apple_calendar::AppleCalendarImportParams,
                         fw::PageChannel>;

// A call after decoding: what the framework supplies, and the keyed parameters in the
// order of the command's row.
struct Call {
  const CommandSpec* spec = nullptr;
  fw::App app;
  fw::Webview webview;
  std::optional<fw::Window> window;            // when the row takes the window
  desktop::DesktopState* shell_state = nullptr;  // when the row takes the shell state
  std::vector<Arg> args;
  std::stop_token stop;  // set for the work of a blocking job

  template <class T>
  const T& arg(std::size_t i) const { return std::get<T>(args.at(i)); }
};

using Handler = Outcome (*)(Call&);
using HandlerTable = std::array<Handler, COMMAND_COUNT>;

// The handlers of the application, in the order of all_commands().
const HandlerTable& default_handlers();

// The dispatcher installed by start-up. Main thread.
bool dispatch_command(fw::Invoke&& invoke);
// The same over another table of handlers (tests).
bool dispatch_with(const HandlerTable& handlers, fw::Invoke&& invoke);

// The one error form of a command whose subsystem is not part of this build yet:
// "DESKTOP_NOT_BUILT: " followed by the subsystem's name.
std::string not_built_error(Subsystem owner);
std::string_view subsystem_name(Subsystem owner);

// The failure of the window parameter when the calling web view fills no window.
inline constexpr std::string_view NOT_A_WINDOW_WEBVIEW = "the calling webview is not the webview of a window";

}  // namespace core

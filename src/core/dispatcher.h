// The command dispatcher: recognises the 81 command names, decodes each command's
// parameters in its order, and runs its handler on the main thread or as a task. The
// handlers are the subsystems' registrations (commands/registry.h); the dispatcher is built
// over a registry in which every command has exactly one.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "commands/registry.h"
#include "core/commands.h"
#include "framework/bridge.h"
#include "shell/commands.h"  // the shell-state kind: desktop::DesktopState

namespace core {

using Json = base::json::Json;
using commands::Answer;
using commands::Call;
using commands::Context;
using commands::Handler;
using commands::NOT_A_WINDOW_WEBVIEW;
using commands::Outcome;

using HandlerTable = std::array<Handler, COMMAND_COUNT>;

// Every subsystem's registrations.
commands::Registry product_registry();

class Dispatcher {
 public:
  // Fails, naming the commands, when one has no registration or more than one: a start-up
  // check, so that a command is never silently left without its handler.
  static base::Result<Dispatcher> make(commands::Registry registry);

  // main: the framework's invoke handler.
  bool operator()(fw::Invoke&& invoke) const;

  const commands::Registry& registry() const { return *registry_; }
  // Whether `cmd` reads its arguments from their text (fw::Context::args_as_text). any thread.
  bool args_as_text(std::string_view cmd) const;
  // Whether `cmd` takes byte views (fw::Context::takes_byte_views). any thread.
  bool takes_byte_views(std::string_view cmd) const;

 private:
  explicit Dispatcher(std::shared_ptr<const commands::Registry> registry) : registry_(std::move(registry)) {}
  std::shared_ptr<const commands::Registry> registry_;
};

// The dispatcher over the product's registry, made on first use (ends the process when the
// registry fails its check; start-up checks it first and fails cleanly).
const Dispatcher& product_dispatcher();
bool dispatch_command(fw::Invoke&& invoke);
// The product dispatcher's args_as_text, for fw::Context.
bool args_as_text(std::string_view cmd);
// The product dispatcher's takes_byte_views, for fw::Context.
bool takes_byte_views(std::string_view cmd);
// The product's decoding with other handlers (tests): each row decodes as it does for the
// product, then `handlers` answers in its place.
bool dispatch_with(const HandlerTable& handlers, fw::Invoke&& invoke);

}  // namespace core

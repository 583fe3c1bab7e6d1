#include "core/dispatcher.h"

#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <utility>

#include "attachments/commands.h"
#include "bridge/commands.h"
#include "framework/channel.h"
#include "integrations/ai_handoff/commands.h"
#include "integrations/apple/commands.h"
#include "shell/commands.h"
#include "startup/commands.h"

namespace core {

namespace {

using commands::Decoder;
using commands::MainThreadInputs;
using Run = std::function<Outcome(Call&)>;

// Decodes the parameters of `invoke` in the order of the row; the first failure is the
// call's answer.
base::Result<Call> prepare(const CommandSpec& spec, Decoder decode, fw::Invoke& invoke, const MainThreadInputs& early) {
  Call call;
  call.spec = &spec;
  call.webview = invoke.webview;
  call.app = invoke.webview.app();
  if (auto decoded = decode(call, invoke, early); !decoded) return base::err(std::string(decoded.error()));
  return call;
}

// No exception leaves a handler: it becomes the call's failure.
Outcome run_handler(const Run& run, Call& call) {
  try {
    return run(call);
  } catch (const std::exception& e) {
    return base::err(std::string("internal error: ") + e.what());
  } catch (...) {
    return base::err(std::string("internal error"));
  }
}

constexpr std::string_view MAIN_JOB_LOST = "Failed to receive Apple Calendar import result.";
constexpr std::string_view BLOCKING_JOB_LOST = "the blocking job ended without an answer";

// A task command's call on its way to the task: the call itself and what the main thread
// looked up for it.
struct Pending {
  fw::Invoke invoke;
  MainThreadInputs early;
};

// The body of a task command, on a worker of the task pool. The decoded call holds the
// application handle; it is dropped before the answer goes out, so that a task never ends up
// holding the last handle of an application whose page already has its answer.
void run_task(const CommandSpec& spec, Decoder decode, const Run& run, Pending& pending) {
  fw::Invoke& invoke = pending.invoke;
  auto decoded = prepare(spec, decode, invoke, pending.early);
  if (!decoded) {
    invoke.reply.reject(std::move(decoded).error());
    return;
  }
  auto call = std::make_shared<Call>(std::move(*decoded));
  switch (spec.runs) {
    case Runs::task: {
      Outcome outcome = run_handler(run, *call);
      call.reset();
      commands::deliver(invoke.reply, std::move(outcome));
      return;
    }
    case Runs::task_blocking_job: {
      auto [tx, rx] = fw::make_channel<Outcome>(1);
      fw::App app = call->app;
      app.blocking().spawn([run, call = std::move(call), tx = std::move(tx)](std::stop_token stop) mutable {
        call->stop = stop;
        Outcome outcome = run_handler(run, *call);
        call.reset();
        tx.send(std::move(outcome), stop);
      });
      app = fw::App();
      std::optional<Outcome> got;
      if (rx.recv(got) == fw::RecvStatus::value) {
        commands::deliver(invoke.reply, std::move(*got));
      } else {
        invoke.reply.reject(std::string(BLOCKING_JOB_LOST));
      }
      return;
    }
    case Runs::task_main_thread_job: {
      auto [tx, rx] = fw::make_channel<Outcome>(1);
      fw::App app = call->app;
      app.loop().post([run, call = std::move(call), tx = std::move(tx)]() mutable {
        Outcome outcome = run_handler(run, *call);
        call.reset();
        tx.try_send(std::move(outcome));
      });
      app = fw::App();
      std::optional<Outcome> got;
      if (rx.recv(got) == fw::RecvStatus::value) {
        commands::deliver(invoke.reply, std::move(*got));
      } else {
        invoke.reply.reject(std::string(MAIN_JOB_LOST));
      }
      return;
    }
    case Runs::main: break;
  }
}

// Main thread. Answers the call of a recognised command, or hands it to a task that will.
void route(const CommandSpec& spec, Decoder decode, const Run& run, fw::Invoke&& invoke) {
  // A large call was noted toward a burst of large work where the bridge read its message.
  if (!decode || !run) {
    invoke.reply.reject("command " + std::string(spec.name) + " has no handler");
    return;
  }
  // The page's channels may only be looked up here, on the main thread; decoding, wherever
  // it runs, takes the result in the parameter's turn, so the order of failures is the row's.
  MainThreadInputs early = commands::resolve_on_main(spec, invoke);
  if (spec.runs == Runs::main) {
    auto call = prepare(spec, decode, invoke, early);
    if (!call) {
      invoke.reply.reject(std::move(call).error());
      return;
    }
    commands::deliver(invoke.reply, run_handler(run, *call));
    return;
  }
  // Everything else happens in the task: decoding, the handler, the answer.
  auto pending = std::make_shared<Pending>(Pending{std::move(invoke), std::move(early)});
  fw::App app = pending->invoke.webview.app();
  app.tasks().spawn([&spec, decode, run, pending] {
    try {
      run_task(spec, decode, run, *pending);
    } catch (...) {
      pending->invoke.reply.reject("internal error");
    }
  });
}

}  // namespace

commands::Registry product_registry() {
  commands::Registry registry;
  desktop_commands::register_commands(registry);
  desktop_http::register_commands(registry);
  desktop_startup::register_commands(registry);
  desktop_attachments::register_commands(registry);
  app_intents::register_commands(registry);
  ai_handoff::register_commands(registry);
  return registry;
}

base::Result<Dispatcher> Dispatcher::make(commands::Registry registry) {
  if (auto checked = registry.check(); !checked) return base::err(std::string(checked.error()));
  return Dispatcher(std::make_shared<const commands::Registry>(std::move(registry)));
}

bool Dispatcher::operator()(fw::Invoke&& invoke) const {
  const CommandSpec* spec = find_command(invoke.cmd);
  if (!spec) return false;
  const auto& entry = registry_->entry(*spec);
  route(*spec, entry.decode, entry.run, std::move(invoke));
  return true;
}

const Dispatcher& product_dispatcher() {
  static const Dispatcher dispatcher = [] {
    auto made = Dispatcher::make(product_registry());
    if (!made) {
      std::cerr << made.error() << "\n";
      std::abort();
    }
    return std::move(*made);
  }();
  return dispatcher;
}

bool dispatch_command(fw::Invoke&& invoke) { return product_dispatcher()(std::move(invoke)); }

bool Dispatcher::args_as_text(std::string_view cmd) const {
  const CommandSpec* spec = find_command(cmd);
  return spec && registry_->entry(*spec).args_as_text;
}

bool args_as_text(std::string_view cmd) { return product_dispatcher().args_as_text(cmd); }

bool Dispatcher::takes_byte_views(std::string_view cmd) const {
  const CommandSpec* spec = find_command(cmd);
  return spec && registry_->entry(*spec).takes_byte_views;
}

bool takes_byte_views(std::string_view cmd) { return product_dispatcher().takes_byte_views(cmd); }

bool dispatch_with(const HandlerTable& handlers, fw::Invoke&& invoke) {
  const CommandSpec* spec = find_command(invoke.cmd);
  if (!spec) return false;
  const Handler handler = handlers[commands::index_of(*spec)];
  route(*spec, product_dispatcher().registry().entry(*spec).decode, handler ? Run(handler) : Run(), std::move(invoke));
  return true;
}

}  // namespace core

#include "core/dispatcher.h"

#include <exception>
#include <memory>
#include <utility>

#include "framework/channel.h"

namespace core {

namespace {

namespace j = base::json;

constexpr std::string_view INPUT_EVENTS[] = {"pointerdown", "focusin", "keydown", "input"};
constexpr std::string_view INPUT_KINDS[] = {"email", "password", "text", "textarea", "contenteditable", "other"};

// The failure text of a keyed parameter.
std::string invalid_args(const CommandSpec& spec, std::string_view key, const std::string& reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(spec.name).append("`: ").append(reason);
  return out;
}

template <class T>
base::Result<Arg> wrap(base::Result<T> r) {
  if (!r) return base::err(std::move(r).error());
  return Arg(std::move(r).value());
}

// Decodes one present member. Optional types are handled by the caller.
base::Result<Arg> decode_member(ParamType type, const Json& v, const fw::Webview& webview) {
  switch (type) {
    case ParamType::string: return wrap(j::decode_string(v));
    case ParamType::u64: return wrap(j::decode_u64(v));
    case ParamType::usize: {
      auto r = j::decode_usize(v);
      if (!r) return base::err(std::move(r).error());
      return Arg(static_cast<std::uint64_t>(*r));
    }
    case ParamType::u32: return wrap(j::decode_u32(v));
    case ParamType::boolean: return wrap(j::decode_bool(v));
    case ParamType::bytes: return wrap(j::decode_bytes(v));
    case ParamType::string_array: return wrap(j::decode_string_array(v));
    case ParamType::json: return Arg(v);
    case ParamType::http_request: return wrap(desktop_http::decode_desktop_http_request(v));
    case ParamType::upload_metadata: return wrap(desktop_attachment_upload::decode_upload_metadata(v));
    case ParamType::manifest_descriptor: return wrap(desktop_migration::decode_manifest_descriptor(v));
    case ParamType::calendar_params: return wrap(apple_calendar::decode_import_params(v));
    case ParamType::input_event: return wrap(j::decode_enum(v, INPUT_EVENTS, "InputEvent"));
    case ParamType::input_kind: return wrap(j::decode_enum(v, INPUT_KINDS, "InputKind"));
    case ParamType::channel: return wrap(webview.channel(v));
    default: break;
  }
  return base::err("unsupported parameter type");
}

// Decodes the parameters of `invoke` in the order of the row; the first failure is the
// call's answer.
base::Result<Call> decode(const CommandSpec& spec, const fw::Invoke& invoke) {
  Call call;
  call.spec = &spec;
  call.webview = invoke.webview;
  call.app = invoke.webview.app();
  const Json* object = nullptr;
  const bool byte_body = std::holds_alternative<std::vector<std::uint8_t>>(invoke.body);
  if (!byte_body) {
    const Json& body = std::get<Json>(invoke.body);
    if (body.is_object()) object = &body;
  }
  for (const ParamSpec& p : spec.parameters()) {
    switch (p.type) {
      case ParamType::app:
      case ParamType::webview: continue;
      case ParamType::window: {
        call.window = invoke.webview.window();
        if (!call.window) return base::err(std::string(NOT_A_WINDOW_WEBVIEW));
        continue;
      }
      case ParamType::shell_state: {
        call.shell_state = call.app.try_state<desktop::DesktopState>();
        if (!call.shell_state) return base::err("command " + std::string(spec.name) + " needs the shell state, which is not registered");
        continue;
      }
      default: break;
    }
    if (byte_body) {
      return base::err(invalid_args(spec, p.key,
                                    "command " + std::string(spec.name) + " expected a value for key " +
                                        std::string(p.key) + " but the IPC call used a bytes payload"));
    }
    const Json* member = nullptr;
    if (object) {
      auto it = object->find(p.key);
      if (it != object->end()) member = &*it;
    }
    if (p.type == ParamType::opt_string || p.type == ParamType::opt_u64) {
      auto r = p.type == ParamType::opt_string ? wrap(j::decode_optional_string(member))
                                               : wrap(j::decode_optional_u64(member));
      if (!r) return base::err(invalid_args(spec, p.key, r.error()));
      call.args.push_back(std::move(*r));
      continue;
    }
    if (!member) {
      return base::err(invalid_args(
          spec, p.key, "command " + std::string(spec.name) + " missing required key " + std::string(p.key)));
    }
    auto r = decode_member(p.type, *member, invoke.webview);
    if (!r) return base::err(invalid_args(spec, p.key, r.error()));
    call.args.push_back(std::move(*r));
  }
  return call;
}

void answer(const fw::Reply& reply, Outcome outcome) {
  if (!outcome) {
    reply.reject(std::move(outcome).error());
    return;
  }
  Answer& a = *outcome;
  switch (a.kind) {
    case Answer::Kind::json: reply.resolve(a.value); break;
    case Answer::Kind::raw: reply.resolve_raw(std::move(a.raw)); break;
    case Answer::Kind::none: break;
  }
}

// No exception leaves a handler: it becomes the call's failure.
Outcome run_handler(Handler handler, Call& call) {
  try {
    return handler(call);
  } catch (const std::exception& e) {
    return base::err(std::string("internal error: ") + e.what());
  } catch (...) {
    return base::err(std::string("internal error"));
  }
}

constexpr std::string_view MAIN_JOB_LOST = "Failed to receive Apple Calendar import result.";
constexpr std::string_view BLOCKING_JOB_LOST = "the blocking job ended without an answer";

// The body of a task command, on a worker of the task pool. The decoded call holds the
// application handle; it is dropped before the answer goes out, so that a task never ends up
// holding the last handle of an application whose page already has its answer.
void run_task(const CommandSpec& spec, Handler handler, fw::Invoke& invoke) {
  auto decoded = decode(spec, invoke);
  if (!decoded) {
    invoke.reply.reject(std::move(decoded).error());
    return;
  }
  auto call = std::make_shared<Call>(std::move(*decoded));
  switch (spec.runs) {
    case Runs::task: {
      Outcome outcome = run_handler(handler, *call);
      call.reset();
      answer(invoke.reply, std::move(outcome));
      return;
    }
    case Runs::task_blocking_job: {
      auto [tx, rx] = fw::make_channel<Outcome>(1);
      fw::App app = call->app;
      app.blocking().spawn([handler, call = std::move(call), tx = std::move(tx)](std::stop_token stop) mutable {
        call->stop = stop;
        Outcome outcome = run_handler(handler, *call);
        call.reset();
        tx.send(std::move(outcome), stop);
      });
      app = fw::App();
      std::optional<Outcome> got;
      if (rx.recv(got) == fw::RecvStatus::value) {
        answer(invoke.reply, std::move(*got));
      } else {
        invoke.reply.reject(std::string(BLOCKING_JOB_LOST));
      }
      return;
    }
    case Runs::task_main_thread_job: {
      auto [tx, rx] = fw::make_channel<Outcome>(1);
      fw::App app = call->app;
      app.loop().post([handler, call = std::move(call), tx = std::move(tx)]() mutable {
        Outcome outcome = run_handler(handler, *call);
        call.reset();
        tx.try_send(std::move(outcome));
      });
      app = fw::App();
      std::optional<Outcome> got;
      if (rx.recv(got) == fw::RecvStatus::value) {
        answer(invoke.reply, std::move(*got));
      } else {
        invoke.reply.reject(std::string(MAIN_JOB_LOST));
      }
      return;
    }
    case Runs::main: break;
  }
}

}  // namespace

std::string_view subsystem_name(Subsystem owner) {
  switch (owner) {
    case Subsystem::shell: return "desktop shell";
    case Subsystem::bridge: return "native API and session bridge";
    case Subsystem::startup: return "start-up plan and offline migration";
    case Subsystem::attachments: return "attachment transfers";
    case Subsystem::apple: return "Apple integrations";
    case Subsystem::ai_handoff: return "AI tool hand-off";
  }
  return "unknown";
}

std::string not_built_error(Subsystem owner) { return "DESKTOP_NOT_BUILT: " + std::string(subsystem_name(owner)); }

bool dispatch_with(const HandlerTable& handlers, fw::Invoke&& invoke) {
  const CommandSpec* spec = find_command(invoke.cmd);
  if (!spec) return false;
  const Handler handler = handlers[static_cast<std::size_t>(spec - all_commands().data())];
  if (spec->runs == Runs::main) {
    auto call = decode(*spec, invoke);
    if (!call) {
      invoke.reply.reject(std::move(call).error());
      return true;
    }
    answer(invoke.reply, run_handler(handler, *call));
    return true;
  }
  // Everything else happens in the task: decoding, the handler, the answer.
  auto moved = std::make_shared<fw::Invoke>(std::move(invoke));
  fw::App app = moved->webview.app();
  app.tasks().spawn([spec, handler, moved] {
    try {
      run_task(*spec, handler, *moved);
    } catch (...) {
      moved->reply.reject("internal error");
    }
  });
  return true;
}

bool dispatch_command(fw::Invoke&& invoke) { return dispatch_with(default_handlers(), std::move(invoke)); }

}  // namespace core

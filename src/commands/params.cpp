#include "commands/params.h"

#include <variant>

namespace commands {

namespace {

constexpr std::string_view INPUT_EVENTS[] = {"pointerdown", "focusin", "keydown", "input"};
constexpr std::string_view INPUT_KINDS[] = {"email", "password", "text", "textarea", "contenteditable", "other"};

const Json* arguments_object(const fw::Invoke& invoke) {
  const auto* body = std::get_if<Json>(&invoke.body);
  return body && body->is_object() ? body : nullptr;
}

}  // namespace

base::Result<std::string> Param<ParamType::input_event>::decode(const Json& v) {
  return base::json::decode_enum(v, INPUT_EVENTS, "InputEvent");
}

base::Result<std::string> Param<ParamType::input_kind>::decode(const Json& v) {
  return base::json::decode_enum(v, INPUT_KINDS, "InputKind");
}

std::string invalid_args(const CommandSpec& spec, std::string_view key, const std::string& reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(spec.name).append("`: ").append(reason);
  return out;
}

base::Result<const Json*> find_member(const CommandSpec& spec, std::size_t position, const fw::Invoke& invoke) {
  const std::string_view key = spec.params[position].key;
  if (std::holds_alternative<std::vector<std::uint8_t>>(invoke.body)) {
    return base::err(invalid_args(spec, key,
                                  "command " + std::string(spec.name) + " expected a value for key " +
                                      std::string(key) + " but the IPC call used a bytes payload"));
  }
  const Json* object = arguments_object(invoke);
  if (!object) return static_cast<const Json*>(nullptr);
  auto it = object->find(key);
  if (it == object->end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

MainThreadInputs resolve_on_main(const CommandSpec& spec, const fw::Invoke& invoke) {
  MainThreadInputs out;
  const Json* object = arguments_object(invoke);
  if (!object) return out;
  for (std::size_t i = 0; i < spec.param_count; ++i) {
    if (spec.params[i].type != ParamType::channel) continue;
    auto it = object->find(spec.params[i].key);
    if (it != object->end()) out.channels[i].emplace(invoke.webview.channel(*it));
  }
  return out;
}

}  // namespace commands

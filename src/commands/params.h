// What each parameter kind of the command table decodes to, and how. The framework's kinds
// (app, window, web view) and the plain JSON kinds are declared here; a kind whose type
// belongs to a subsystem (its records, the shell's state) is declared by that subsystem, next
// to the type, by specialising Param.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "commands/table.h"
#include "framework/app.h"
#include "framework/bridge.h"

namespace commands {

using Json = base::json::Json;

template <ParamType P>
inline constexpr bool kind_declared_by_its_owner = false;

// Param<P>::type is what a handler takes for kind P; a keyed kind also has
// `static base::Result<type> decode(const Json& member)`.
template <ParamType P>
struct Param {
  static_assert(kind_declared_by_its_owner<P>,
                "this parameter kind's type is declared by the subsystem that owns it: include its header");
};

// ---- supplied by the framework

template <>
struct Param<ParamType::app> {
  using type = fw::App;
};
template <>
struct Param<ParamType::window> {
  using type = fw::Window;
};
template <>
struct Param<ParamType::webview> {
  using type = fw::Webview;
};

// ---- read from the arguments

template <>
struct Param<ParamType::string> {
  using type = std::string;
  static base::Result<type> decode(const Json& v) { return base::json::decode_string(v); }
};
template <>
struct Param<ParamType::u64> {
  using type = std::uint64_t;
  static base::Result<type> decode(const Json& v) { return base::json::decode_u64(v); }
};
template <>
struct Param<ParamType::usize> {
  using type = std::size_t;
  static base::Result<type> decode(const Json& v) { return base::json::decode_usize(v); }
};
template <>
struct Param<ParamType::u32> {
  using type = std::uint32_t;
  static base::Result<type> decode(const Json& v) { return base::json::decode_u32(v); }
};
template <>
struct Param<ParamType::boolean> {
  using type = bool;
  static base::Result<type> decode(const Json& v) { return base::json::decode_bool(v); }
};
template <>
struct Param<ParamType::bytes> {
  using type = std::vector<std::uint8_t>;
  static base::Result<type> decode(const Json& v) { return base::json::decode_bytes(v); }
};
template <>
struct Param<ParamType::string_array> {
  using type = std::vector<std::string>;
  static base::Result<type> decode(const Json& v) { return base::json::decode_string_array(v); }
};
template <>
struct Param<ParamType::json> {
  using type = Json;
  static base::Result<type> decode(const Json& v) { return v; }
};
// The optional kinds read the member or its absence (nullptr): missing and null give no value.
template <>
struct Param<ParamType::opt_string> {
  using type = std::optional<std::string>;
  static base::Result<type> decode(const Json* v) { return base::json::decode_optional_string(v); }
};
template <>
struct Param<ParamType::opt_u64> {
  using type = std::optional<std::uint64_t>;
  static base::Result<type> decode(const Json* v) { return base::json::decode_optional_u64(v); }
};
// The enumerations reach their handlers as their text.
template <>
struct Param<ParamType::input_event> {
  using type = std::string;
  static base::Result<type> decode(const Json& v);
};
template <>
struct Param<ParamType::input_kind> {
  using type = std::string;
  static base::Result<type> decode(const Json& v);
};
// A channel is looked up in the calling page, which only the main thread may do: the
// dispatcher resolves it there (resolve_on_main) and decoding takes that result in its turn.
template <>
struct Param<ParamType::channel> {
  using type = fw::PageChannel;
};

// What the dispatcher looks up on the main thread before a call is decoded, wherever the
// decoding then runs: the page channel of each channel parameter whose member is present,
// by position in the row.
struct MainThreadInputs {
  std::array<std::optional<base::Result<fw::PageChannel>>, MAX_PARAMS> channels;
};

// Main thread.
MainThreadInputs resolve_on_main(const CommandSpec& spec, const fw::Invoke& invoke);

// "invalid args `<key>` for command `<name>`: <reason>"
std::string invalid_args(const CommandSpec& spec, std::string_view key, const std::string& reason);

// The member of the keyed parameter at `position`, or nullptr when it is missing. Fails
// (with the parameter's failure text) when the call sent a byte body.
base::Result<const Json*> find_member(const CommandSpec& spec, std::size_t position, const fw::Invoke& invoke);

// The failure of the window parameter when the calling web view fills no window.
inline constexpr std::string_view NOT_A_WINDOW_WEBVIEW = "the calling webview is not the webview of a window";

// Decodes the keyed parameter at `position` of `spec`, of kind P.
template <ParamType P>
base::Result<typename Param<P>::type> decode_keyed(const CommandSpec& spec, std::size_t position,
                                                   const fw::Invoke& invoke, const MainThreadInputs& early) {
  static_assert(is_keyed(P));
  const std::string_view key = spec.params[position].key;
  auto member = find_member(spec, position, invoke);
  if (!member) return base::err(std::move(member).error());
  if constexpr (P == ParamType::opt_string || P == ParamType::opt_u64) {
    auto r = Param<P>::decode(*member);
    if (!r) return base::err(invalid_args(spec, key, r.error()));
    return r;
  } else {
    if (!*member) {
      return base::err(
          invalid_args(spec, key, "command " + std::string(spec.name) + " missing required key " + std::string(key)));
    }
    if constexpr (P == ParamType::channel) {
      const auto& resolved = early.channels[position];
      if (!resolved) return base::err(invalid_args(spec, key, "the page channel was not looked up on the main thread"));
      if (!*resolved) return base::err(invalid_args(spec, key, resolved->error()));
      return resolved->value();
    } else {
      auto r = Param<P>::decode(**member);
      if (!r) return base::err(invalid_args(spec, key, r.error()));
      return r;
    }
  }
}

}  // namespace commands

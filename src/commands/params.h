// What each parameter kind of the command table decodes to, and how. The framework's kinds
// (app, window, web view) and the plain JSON kinds are declared here; a kind whose type
// belongs to a subsystem (its records, the shell's state) is declared by that subsystem, next
// to the type, by specialising Param.
#pragma once

#include <array>
#include <concepts>
#include <deque>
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
// `static base::Result<type> decode(const Json& member)`. A kind may also have
// `static base::Result<type> decode_text(std::string_view member, const fw::ByteParts& parts)`,
// which reads the member from the JSON text the page wrote, taking the byte views the page
// sent beside it for their references: its command then gets its arguments as text (see
// fw::Context::args_as_text), and a large byte array in them never becomes a tree. Both
// decoders answer the same for the same member.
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
// A byte array read from the call's text: a byte view the page sent as binary is taken as it
// came, and an array of numbers (a chunk of 256 KiB is a megabyte of JSON text) is read
// without its tree.
inline base::Result<std::vector<std::uint8_t>> bytes_from_text(std::string_view text, const fw::ByteParts& parts) {
  if (const auto* part = parts.find(text)) return std::vector<std::uint8_t>(part->begin(), part->end());
  return base::json::parse_bytes(text);
}

template <>
struct Param<ParamType::bytes> {
  using type = std::vector<std::uint8_t>;
  static constexpr bool byte_views = true;
  static base::Result<type> decode(const Json& v) { return base::json::decode_bytes(v); }
  static base::Result<type> decode_text(std::string_view text, const fw::ByteParts& parts) {
    return bytes_from_text(text, parts);
  }
};
// The strings are taken out of the arguments, not copied (see decode_keyed). The lists a page
// sends are short (the tool kinds of the hand-off); a longer one is refused by its length
// before any element is looked at, since its commands run on the main thread.
template <>
struct Param<ParamType::string_array> {
  using type = std::vector<std::string>;
  static constexpr std::size_t MAX_ITEMS = 1024;
  static base::Result<type> decode(Json& v);
};
// Taken out of the arguments, not copied (see decode_keyed).
template <>
struct Param<ParamType::json> {
  using type = Json;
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

template <ParamType P>
concept reads_text = requires(std::string_view text, const fw::ByteParts& parts) {
  { Param<P>::decode_text(text, parts) } -> std::same_as<base::Result<typename Param<P>::type>>;
};

// A kind that reads text and says `byte_views = true` takes the byte views a page sends
// beside it; a call of a command without such a parameter may carry none.
template <ParamType P>
concept takes_byte_views = reads_text<P> && requires {
  requires Param<P>::byte_views;
};

// The arguments of one call as its decoders read them: the members of the object the page
// sent, as a tree or as text. The tree is taken out of the call, so that a member can be
// handed on without a copy; members of a text are found in it when first asked for.
class Arguments {
 public:
  explicit Arguments(fw::Invoke& invoke);
  // What is left of a large call's arguments (fw::Invoke::large) goes on the task pool.
  ~Arguments();
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  // The call sent a byte body instead of JSON arguments.
  bool sent_bytes() const { return sent_bytes_; }

  struct Member {
    Json* json = nullptr;                  // in the tree
    std::optional<std::string_view> text;  // in the text
    explicit operator bool() const { return json || text; }
  };
  // Missing (or the arguments are not an object): an empty Member.
  Member find(std::string_view key);
  // The member as a tree (read from its text when it came as text).
  base::Result<Json*> json(Member& member);
  // The byte views the call sent beside its text (none for a tree: they are in it).
  const fw::ByteParts& parts() const;

 private:
  bool sent_bytes_ = false;
  fw::App large_;  // the call's application, when the call was large
  Json tree_;
  std::optional<fw::ArgsText> text_;
  std::optional<std::vector<base::json::MemberText>> members_;  // of text_, once looked for
  std::deque<Json> read_;                                       // members read from text_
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

// The member of the keyed parameter at `position`. Fails (with the parameter's failure text)
// when the call sent a byte body.
base::Result<Arguments::Member> find_member(const CommandSpec& spec, std::size_t position, Arguments& args);

// The failure of the window parameter when the calling web view fills no window.
inline constexpr std::string_view NOT_A_WINDOW_WEBVIEW = "the calling webview is not the webview of a window";

// Decodes the keyed parameter at `position` of `spec`, of kind P, from the arguments in place.
template <ParamType P>
base::Result<typename Param<P>::type> decode_keyed(const CommandSpec& spec, std::size_t position, Arguments& args,
                                                   const MainThreadInputs& early) {
  static_assert(is_keyed(P));
  const std::string_view key = spec.params[position].key;
  auto found = find_member(spec, position, args);
  if (!found) return base::err(std::move(found).error());
  Arguments::Member& member = *found;
  auto as_tree = [&]() -> base::Result<Json*> {
    auto tree = args.json(member);
    if (!tree) return base::err(invalid_args(spec, key, tree.error()));
    return tree;
  };
  if constexpr (P == ParamType::opt_string || P == ParamType::opt_u64) {
    const Json* value = nullptr;
    if (member) {
      auto tree = as_tree();
      if (!tree) return base::err(std::move(tree).error());
      value = *tree;
      // Taken out of the arguments, not copied: a page may send megabytes, and a copy of
      // them on the main thread is long (fresh pages faulted in).
      if constexpr (P == ParamType::opt_string)
        if ((*tree)->is_string()) return std::optional<std::string>(std::move((*tree)->template get_ref<std::string&>()));
    }
    auto r = Param<P>::decode(value);
    if (!r) return base::err(invalid_args(spec, key, r.error()));
    return r;
  } else {
    if (!member) {
      return base::err(
          invalid_args(spec, key, "command " + std::string(spec.name) + " missing required key " + std::string(key)));
    }
    if constexpr (P == ParamType::channel) {
      const auto& resolved = early.channels[position];
      if (!resolved) return base::err(invalid_args(spec, key, "the page channel was not looked up on the main thread"));
      if (!*resolved) return base::err(invalid_args(spec, key, resolved->error()));
      return resolved->value();
    } else if constexpr (P == ParamType::json) {
      // Moved out of the arguments: a value as deep as the reader allows is never copied.
      auto tree = as_tree();
      if (!tree) return base::err(std::move(tree).error());
      return std::move(**tree);
    } else {
      base::Result<typename Param<P>::type> r = base::err(std::string());
      if constexpr (reads_text<P>) {
        r = member.text ? Param<P>::decode_text(*member.text, args.parts()) : Param<P>::decode(*member.json);
      } else {
        auto tree = as_tree();
        if (!tree) return base::err(std::move(tree).error());
        // Taken out of the arguments, not copied (as the optional string above).
        if constexpr (P == ParamType::string)
          if ((*tree)->is_string()) return std::move((*tree)->template get_ref<std::string&>());
        r = Param<P>::decode(**tree);
      }
      if (!r) return base::err(invalid_args(spec, key, r.error()));
      return r;
    }
  }
}

}  // namespace commands

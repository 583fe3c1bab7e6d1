// The command registry: each subsystem binds the commands it owns to their handlers, by name,
// and the binding reads the handler's parameter types. What the row of the command table says
// and what the handler takes are compared at compile time:
//
//   auto shell = registry.owner<Subsystem::shell>();
//   shell.bind<"desktop_set_tray_visible">(set_tray_visible);  // (fw::App&, const fw::Window&, bool)
//
// does not compile when the name is not in the table ("no command of this name"), when the
// command belongs to another subsystem, when the handler takes another number of parameters
// than the row lists, when a parameter's type is not the type of the row's kind at that place
// (a bool where the row says u64), or when the handler answers something else than an Outcome,
// a base::Result<Json> or a base::Status. A handler whose work ends later (on a thread of its
// own, after the network) returns nothing and takes one parameter more, its completion, a
// std::function<void(A)> of one of those three answers A: the page is answered when the
// completion is called, from whatever thread, and the call fails with the dropped-reply text
// when the last copy of the completion goes uncalled. A subsystem that is not built yet
// registers each of its commands with not_built<"name">(), which answers the owner's
// "DESKTOP_NOT_BUILT: " error.
//
// Decoding comes from the row: the parameters are decoded in its order, each by its kind's
// decoder (commands/params.h), and the first failure is the call's answer.
#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "commands/params.h"
#include "commands/table.h"
#include "framework/app.h"
#include "framework/bridge.h"

namespace commands {

// What a handler answers on success.
struct Answer {
  enum class Kind { json, raw, none } kind = Kind::json;
  Json value;          // Kind::json
  fw::RawAnswer raw;   // Kind::raw: JSON text already encoded, byte arrays beside it

  static Answer null() { return {}; }
  static Answer of(Json v) { return {Kind::json, std::move(v), {}}; }
  static Answer raw_json(std::string text) { return {Kind::raw, nullptr, fw::RawAnswer{std::move(text), {}}}; }
  static Answer raw_json(fw::RawAnswer answer) { return {Kind::raw, nullptr, std::move(answer)}; }
  // A byte array as the whole answer.
  static Answer bytes(std::string bytes) {
    fw::RawAnswer a{"null", {}};
    a.bytes.push_back(fw::AnswerBytes{{}, std::move(bytes)});
    return raw_json(std::move(a));
  }
  // The call is never answered (the application restarts).
  static Answer nothing() { return {Kind::none, nullptr, {}}; }
};

using Outcome = base::Result<Answer>;

// What every call has, whatever its row says. A handler may take it as its first parameter,
// ahead of the row's: a command whose row takes nothing still reaches its application, and the
// work of a blocking job sees the pool's stop request.
struct Context {
  fw::App app;
  fw::Webview webview;
  std::stop_token stop;  // set for the work of a blocking job
  fw::Reply reply;       // the page's answer; a completion handler answers through it
};

// Gives `outcome` to the page (nothing for Answer::nothing()).
void deliver(const fw::Reply& reply, Outcome outcome);

// A call after decoding: what the framework supplies, and the keyed parameters in the order of
// the command's row, each as its kind's type.
struct Call : Context {
  const CommandSpec* spec = nullptr;
  std::optional<fw::Window> window;  // when the row takes the window
  std::any shell_state;              // when the row takes the shell state: a pointer to it
  std::vector<std::any> args;

  template <class T>
  const T& arg(std::size_t i) const {
    return std::any_cast<const T&>(args.at(i));
  }
};

// The untyped form of a handler (the dispatcher's tests run every row through one).
using Handler = Outcome (*)(Call&);
// Decodes the row's parameters into the call, from the invoke's arguments in place (a JSON
// member may be moved out of them); the first failure is the answer.
using Decoder = base::Status (*)(Call&, fw::Invoke&, const MainThreadInputs&);

// A command name as a template argument.
template <std::size_t N>
struct Name {
  char text[N]{};
  constexpr Name(const char (&s)[N]) {  // NOLINT: implicit by design
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <Subsystem Owner>
class Registrar;

class Registry {
 public:
  enum class Kind : std::uint8_t { missing, bound, not_built };
  struct Entry {
    Kind kind = Kind::missing;
    unsigned registrations = 0;
    Decoder decode = nullptr;
    std::function<Outcome(Call&)> run;
    // A parameter of the row reads its member from the arguments' text (Param::decode_text).
    bool args_as_text = false;
    // A parameter of the row takes the byte views a page sends beside the text.
    bool takes_byte_views = false;
  };

  // The registrations of one subsystem: it can only bind the commands it owns.
  template <Subsystem Owner>
  Registrar<Owner> owner();

  const Entry& entry(std::size_t index) const { return entries_.at(index); }
  const Entry& entry(const CommandSpec& spec) const { return entry(index_of(spec)); }

  // Every command registered exactly once; otherwise the names that are not.
  base::Status check() const;

  // Through a Registrar, which has checked the handler against the row.
  void put(std::size_t index, Kind kind, Decoder decode, std::function<Outcome(Call&)> run, bool args_as_text,
           bool takes_byte_views);

 private:
  std::array<Entry, COMMAND_COUNT> entries_{};
};

namespace detail {

template <class...>
inline constexpr bool always_false = false;

// The result and parameter types of a function, function pointer or lambda.
template <class F>
struct Signature : Signature<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class R, class... A>
struct Signature<R(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};
template <class R, class... A>
struct Signature<R(A...) noexcept> : Signature<R(A...)> {};
template <class R, class... A>
struct Signature<R (*)(A...)> : Signature<R(A...)> {};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : Signature<R(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) noexcept> : Signature<R(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const noexcept> : Signature<R(A...)> {};

template <class Args>
constexpr std::size_t context_slots() {
  if constexpr (std::tuple_size_v<Args> == 0) {
    return 0;
  } else {
    return std::is_same_v<std::remove_cvref_t<std::tuple_element_t<0, Args>>, Context> ? 1 : 0;
  }
}

template <class R>
inline constexpr bool is_answer =
    std::is_same_v<R, Outcome> || std::is_same_v<R, base::Result<Json>> || std::is_same_v<R, base::Status>;

// The completion of a handler that answers later: a std::function taking one of the answers.
template <class T>
struct Completion : std::false_type {};
template <class A>
struct Completion<std::function<void(A)>> : std::bool_constant<is_answer<std::remove_cvref_t<A>>> {
  using answer = std::remove_cvref_t<A>;
};

// Whether the handler's last parameter is its completion (it then returns nothing).
template <class Sig>
constexpr bool answers_later() {
  using Args = typename Sig::args;
  if constexpr (!std::is_void_v<typename Sig::result> || std::tuple_size_v<Args> == 0) {
    return false;
  } else {
    return Completion<std::remove_cvref_t<std::tuple_element_t<std::tuple_size_v<Args> - 1, Args>>>::value;
  }
}

// The handler's parameter `Given` at `Position` of row `Index`.
template <std::size_t Index, std::size_t Position, class Given>
constexpr bool param_fits() {
  using Expected = typename Param<COMMANDS[Index].params[Position].type>::type;
  constexpr bool fits = std::is_same_v<std::remove_cvref_t<Given>, Expected>;
  static_assert(fits, "a handler parameter's type is not the type of the row's parameter kind at this position");
  return fits;
}

template <std::size_t Index, class F>
constexpr bool handler_fits() {
  using Sig = Signature<F>;
  using Args = typename Sig::args;
  constexpr std::size_t skip = context_slots<Args>();
  constexpr bool later = answers_later<Sig>();
  constexpr bool answers = later || is_answer<std::remove_cvref_t<typename Sig::result>>;
  static_assert(answers || !std::is_void_v<typename Sig::result>,
                "a handler that answers later takes its completion, a std::function<void(answer)>, as its last "
                "parameter");
  static_assert(answers || std::is_void_v<typename Sig::result>,
                "a handler answers a commands::Outcome, a base::Result<Json> or a base::Status");
  constexpr bool count = std::tuple_size_v<Args> - skip - (later ? 1 : 0) == COMMANDS[Index].param_count;
  static_assert(count, "the handler takes another number of parameters than the command's row lists");
  if constexpr (count) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (param_fits<Index, I, std::tuple_element_t<I + skip, Args>>() && ... && answers);
    }
    (std::make_index_sequence<COMMANDS[Index].param_count>{});
  } else {
    return false;
  }
}

// How many keyed parameters come before `Position` in row `Index`.
template <std::size_t Index, std::size_t Position>
constexpr std::size_t keyed_before() {
  std::size_t n = 0;
  for (std::size_t i = 0; i < Position; ++i) n += is_keyed(COMMANDS[Index].params[i].type) ? 1 : 0;
  return n;
}

// Whether a parameter of row `Index` reads its member from the arguments' text.
template <std::size_t Index>
constexpr bool row_reads_text() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (reads_text<COMMANDS[Index].params[I].type> || ... || false);
  }
  (std::make_index_sequence<COMMANDS[Index].param_count>{});
}

// Whether a parameter of row `Index` takes byte views.
template <std::size_t Index>
constexpr bool row_takes_byte_views() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (takes_byte_views<COMMANDS[Index].params[I].type> || ... || false);
  }
  (std::make_index_sequence<COMMANDS[Index].param_count>{});
}

template <std::size_t Index, std::size_t Position>
base::Status decode_one(Call& call, Arguments& args, const MainThreadInputs& early) {
  constexpr const CommandSpec& spec = COMMANDS[Index];
  constexpr ParamType kind = spec.params[Position].type;
  if constexpr (kind == ParamType::app || kind == ParamType::webview) {
    return {};
  } else if constexpr (kind == ParamType::window) {
    call.window = call.webview.window();
    if (!call.window) return base::err(std::string(NOT_A_WINDOW_WEBVIEW));
    return {};
  } else if constexpr (kind == ParamType::shell_state) {
    auto* state = call.app.try_state<typename Param<kind>::type>();
    if (!state)
      return base::err("command " + std::string(spec.name) + " needs the shell state, which is not registered");
    call.shell_state = state;
    return {};
  } else {
    auto value = decode_keyed<kind>(spec, Position, args, early);
    if (!value) return base::err(std::move(value).error());
    call.args.emplace_back(std::move(*value));
    return {};
  }
}

// The decoder of row `Index`: its parameters in order, up to the first failure.
template <std::size_t Index>
base::Status decode_command(Call& call, fw::Invoke& invoke, const MainThreadInputs& early) {
  call.reply = invoke.reply;
  base::Status status;
  Arguments args(invoke);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((status = decode_one<Index, I>(call, args, early)).ok() && ... && true);
  }
  (std::make_index_sequence<COMMANDS[Index].param_count>{});
  return status;
}

// A decoded value as the handler's parameter takes it: by reference, or moved into it.
template <class Given, class T>
decltype(auto) hand_over(T& value) {
  if constexpr (std::is_lvalue_reference_v<Given>) {
    return (value);
  } else {
    return std::move(value);
  }
}

template <std::size_t Index, std::size_t Position, class Given>
decltype(auto) argument(Call& call) {
  constexpr ParamType kind = COMMANDS[Index].params[Position].type;
  if constexpr (kind == ParamType::app) {
    return (call.app);
  } else if constexpr (kind == ParamType::window) {
    return (*call.window);
  } else if constexpr (kind == ParamType::webview) {
    return (call.webview);
  } else if constexpr (kind == ParamType::shell_state) {
    return (*std::any_cast<typename Param<kind>::type*>(call.shell_state));
  } else {
    auto& value = std::any_cast<typename Param<kind>::type&>(call.args.at(keyed_before<Index, Position>()));
    return hand_over<Given>(value);
  }
}

template <class R>
Outcome to_outcome(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, Outcome>) {
    return std::forward<R>(r);
  } else if constexpr (std::is_same_v<T, base::Result<Json>>) {
    if (!r) return base::err(std::string(r.error()));
    return Answer::of(std::move(*r));
  } else {
    static_assert(std::is_same_v<T, base::Status>);
    if (!r) return base::err(std::string(r.error()));
    return Answer::null();
  }
}

// The completion handed to a handler that answers later: it answers the call's page.
template <class F>
auto completion_for(const Call& call) {
  using Args = typename Signature<F>::args;
  using Done = std::remove_cvref_t<std::tuple_element_t<std::tuple_size_v<Args> - 1, Args>>;
  return Done([reply = call.reply](typename Completion<Done>::answer a) { deliver(reply, to_outcome(std::move(a))); });
}

// The handler of row `Index`, called with the decoded parameters.
template <std::size_t Index, class F>
struct Bound {
  F handler;
  Outcome operator()(Call& call) {
    using Args = typename Signature<F>::args;
    constexpr std::size_t skip = context_slots<Args>();
    return [&]<std::size_t... I>(std::index_sequence<I...>)->Outcome {
      if constexpr (answers_later<Signature<F>>()) {
        // The dispatcher gives no answer; the completion will.
        if constexpr (skip == 1) {
          std::invoke(handler, static_cast<Context&>(call),
                      argument<Index, I, std::tuple_element_t<I + 1, Args>>(call)..., completion_for<F>(call));
        } else {
          std::invoke(handler, argument<Index, I, std::tuple_element_t<I, Args>>(call)..., completion_for<F>(call));
        }
        return Answer::nothing();
      } else if constexpr (skip == 1) {
        return to_outcome(std::invoke(handler, static_cast<Context&>(call),
                                      argument<Index, I, std::tuple_element_t<I + 1, Args>>(call)...));
      } else {
        return to_outcome(std::invoke(handler, argument<Index, I, std::tuple_element_t<I, Args>>(call)...));
      }
    }
    (std::make_index_sequence<COMMANDS[Index].param_count>{});
  }
};

}  // namespace detail

template <Subsystem Owner>
class Registrar {
 public:
  explicit Registrar(Registry& registry) : registry_(&registry) {}

  // Binds the command `N` to `handler`.
  template <Name N, class F>
  void bind(F handler) {
    constexpr std::size_t index = index_of(N.view());
    static_assert(index < COMMAND_COUNT, "no command of this name in the command table");
    if constexpr (index < COMMAND_COUNT) {
      static_assert(COMMANDS[index].owner == Owner, "the command belongs to another subsystem");
      if constexpr (COMMANDS[index].owner == Owner && detail::handler_fits<index, F>()) {
        registry_->put(index, Registry::Kind::bound, &detail::decode_command<index>,
                       detail::Bound<index, F>{std::move(handler)}, detail::row_reads_text<index>(),
                       detail::row_takes_byte_views<index>());
      }
    }
  }

  // An overloaded handler (a command's blocking and completion forms): the form that returns
  // nothing and answers through its completion.
  template <Name N, class... A>
  void bind(void (*handler)(A...)) {
    bind<N, void (*)(A...)>(handler);
  }

  // The command `N` of a subsystem not built yet: its parameters are decoded as the row
  // says, and a call that decodes answers "DESKTOP_NOT_BUILT: " and the owner's name.
  template <Name N>
  void not_built() {
    constexpr std::size_t index = index_of(N.view());
    static_assert(index < COMMAND_COUNT, "no command of this name in the command table");
    if constexpr (index < COMMAND_COUNT) {
      static_assert(COMMANDS[index].owner == Owner, "the command belongs to another subsystem");
      registry_->put(
          index, Registry::Kind::not_built, &detail::decode_command<index>,
          [](Call&) -> Outcome { return base::err(not_built_error(Owner)); }, detail::row_reads_text<index>(),
          detail::row_takes_byte_views<index>());
    }
  }

 private:
  Registry* registry_;
};

template <Subsystem Owner>
Registrar<Owner> Registry::owner() {
  return Registrar<Owner>(*this);
}

}  // namespace commands

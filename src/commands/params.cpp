/*
 * Finds a call's members by key and turns them into the values handlers take. `Arguments` takes
 * over the call's tree or keeps its text, `find_member` picks the member a row position names, and
 * `json` gives it as a tree, parsing text on demand. Because the tree is moved out of the call,
 * `resolve_on_main` has to read the channel members before an `Arguments` is built on the same
 * call. Tree pointers handed out are usable only while the `Arguments` lives.
 */
#include "commands/params.h"

#include <algorithm>
#include <variant>

namespace commands {

namespace {

constexpr std::string_view INPUT_EVENTS[] = {"pointerdown", "focusin", "keydown", "input"};
constexpr std::string_view INPUT_KINDS[] = {"email", "password", "text", "textarea", "contenteditable", "other"};

// The value of `key` in a call's arguments, as a tree: the tree's own member, or the
// member read from the text. Nothing when it is missing.
std::optional<Json> member_tree(const fw::InvokeBody& body, std::string_view key) {
  if (const auto* tree = std::get_if<Json>(&body)) {
    if (!tree->is_object()) return std::nullopt;
    auto it = tree->find(key);
    if (it == tree->end()) return std::nullopt;
    return *it;
  }
  if (const auto* text = std::get_if<fw::ArgsText>(&body)) {
    auto members = base::json::object_members(text->text());
    if (!members) return std::nullopt;
    for (const auto& m : *members) {
      if (m.key != key) continue;
      auto v = base::json::parse(m.value);
      return v ? std::optional<Json>(std::move(*v)) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

Arguments::Arguments(fw::Invoke& invoke) {
  if (invoke.large) large_ = invoke.webview.app();
  if (auto* tree = std::get_if<Json>(&invoke.body)) {
    tree_ = std::move(*tree);
  } else if (auto* text = std::get_if<fw::ArgsText>(&invoke.body)) {
    text_ = *text;
  } else {
    sent_bytes_ = true;
  }
}

Arguments::~Arguments() {
  if (!large_) return;
  // Freeing a big tree takes time, so the leftovers move into a pool task and are released there
  // rather than on the decoding thread.
  large_.tasks().spawn([tree = std::move(tree_), read = std::move(read_)]() mutable {
    tree = Json();
    read.clear();
  });
}

Arguments::Member Arguments::find(std::string_view key) {
  if (text_) {
    if (!members_) {
      auto members = base::json::object_members(text_->text());
      // Text that cannot be split into members is remembered as an empty list: later lookups find
      // nothing, and the split is not tried again.
      members_ = members ? std::move(*members) : std::vector<base::json::MemberText>();
    }
    for (const auto& m : *members_)
      if (m.key == key) return Member{nullptr, m.value};
    return {};
  }
  if (!tree_.is_object()) return {};
  auto it = tree_.find(key);
  if (it == tree_.end()) return {};
  return Member{&*it, std::nullopt};
}

const fw::ByteParts& Arguments::parts() const {
  static const fw::ByteParts none;
  return text_ ? text_->parts() : none;
}

base::Result<Json*> Arguments::json(Member& member) {
  if (member.json) return member.json;
  if (!member.text) return base::err(std::string("the member is missing"));
  // A byte view stands only where the command takes bytes: it never becomes a tree.
  if (parts().find(*member.text)) return base::err(std::string("a byte view stands where no bytes are taken"));
  auto v = base::json::parse(*member.text);
  if (!v) return base::err(std::move(v).error());
  // A deque keeps its elements in place as it grows at the end, so pointers given for earlier
  // members stay valid. Storing the pointer in `member` makes a second call return the same tree.
  member.json = &read_.emplace_back(std::move(*v));
  return member.json;
}

base::Result<std::vector<std::string>> Param<ParamType::string_array>::decode(Json& v) {
  // A list of 1024 items passes, one of 1025 is refused.
  if (v.is_array() && v.size() > MAX_ITEMS)
    return base::err("invalid length " + std::to_string(v.size()) + ", expected a sequence of at most " +
                     std::to_string(MAX_ITEMS) + " strings");
  // The elements are all checked before one is moved, so a mixed list such as ["a", 1] reaches
  // `decode_string_array` whole and the error can describe it. An empty list gives an empty
  // vector.
  const bool strings = v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
  if (!strings) return base::json::decode_string_array(v);  // which says why
  std::vector<std::string> out;
  out.reserve(v.size());
  for (auto& e : v) out.push_back(std::move(e.get_ref<std::string&>()));
  return out;
}

base::Result<std::string> Param<ParamType::input_event>::decode(const Json& v) {
  return base::json::decode_enum(v, INPUT_EVENTS, "InputEvent");
}

base::Result<std::string> Param<ParamType::input_kind>::decode(const Json& v) {
  return base::json::decode_enum(v, INPUT_KINDS, "InputKind");
}

std::string invalid_args(const CommandSpec& spec, std::string_view key, const std::string& reason) {
  std::string out = "invalid args `";
  // A reason may quote the page's input (a parser's "last read" text): only up to a cap.
  out.append(key).append("` for command `").append(spec.name).append("`: ").append(base::json::clip(reason, 512));
  return out;
}

base::Result<Arguments::Member> find_member(const CommandSpec& spec, std::size_t position, Arguments& args) {
  const std::string_view key = spec.params[position].key;
  if (args.sent_bytes()) {
    return base::err(invalid_args(spec, key,
                                  "command " + std::string(spec.name) + " expected a value for key " +
                                      std::string(key) + " but the IPC call used a bytes payload"));
  }
  // A missing key is no failure here: the result holds an empty Member, and `decode_keyed` decides
  // whether the kind may go without.
  return args.find(key);
}

MainThreadInputs resolve_on_main(const CommandSpec& spec, const fw::Invoke& invoke) {
  MainThreadInputs out;
  for (std::size_t i = 0; i < spec.param_count; ++i) {
    if (spec.params[i].type != ParamType::channel) continue;
    // Stored by row position, the index `decode_keyed` uses. A failed lookup is kept, not
    // reported, so that it surfaces in the parameter's turn and an earlier parameter's failure
    // still comes first.
    if (auto member = member_tree(invoke.body, spec.params[i].key))
      out.channels[i].emplace(invoke.webview.channel(*member));
  }
  return out;
}

}  // namespace commands

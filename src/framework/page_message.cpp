#include "framework/page_message.h"

#include "base/base64.h"
#include "base/json.h"
#include "base/memory_release.h"

namespace fw {

HeldText HeldText::own(std::string text) {
  auto held = std::make_shared<const std::string>(std::move(text));
  const std::string_view view = *held;
  return HeldText{std::move(held), view};
}

HeldText HeldText::copy(std::string_view text) { return own(std::string(text)); }

ByteParts::ByteParts(std::vector<std::vector<uint8_t>> parts) {
  if (parts.empty()) return;
  auto holder = std::make_shared<const std::vector<std::vector<uint8_t>>>(std::move(parts));
  std::vector<Part> views;
  views.reserve(holder->size());
  for (const auto& part : *holder) views.emplace_back(part.data(), part.size());
  held_ = std::make_shared<const Held>(Held{std::move(holder), std::move(views)});
}

ByteParts::ByteParts(std::shared_ptr<const void> holder, std::vector<Part> parts) {
  if (!parts.empty()) held_ = std::make_shared<const Held>(Held{std::move(holder), std::move(parts)});
}

std::optional<std::size_t> ByteParts::reference(std::string_view value) {
  constexpr std::string_view prefix = "\"__BYTES__:";
  if (value.size() < prefix.size() + 2 || value.size() > prefix.size() + 10 || value.substr(0, prefix.size()) != prefix ||
      value.back() != '"')
    return std::nullopt;
  std::size_t index = 0;
  for (char c : value.substr(prefix.size(), value.size() - prefix.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index;
}

const ByteParts::Part* ByteParts::find(std::string_view value) const {
  if (!held_) return nullptr;
  auto index = reference(value);
  return index && *index < held_->parts.size() ? &held_->parts[*index] : nullptr;
}

std::size_t ByteParts::bytes() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < size(); ++i) total += held_->parts[i].size();
  return total;
}

base::Result<ArgsText> ArgsText::make(std::string text, ByteParts parts) {
  base::json::ParseOptions options;
  options.max_depth = detail::MAX_PAGE_MESSAGE_DEPTH;
  if (auto checked = base::json::check(text, options); !checked) return base::err(std::string(checked.error()));
  return ArgsText(HeldText::own(std::move(text)), std::move(parts));
}

namespace detail {

namespace {

using json = nlohmann::ordered_json;

PageMessage dropped(std::string why) {
  PageMessage m;
  m.why = base::json::clip(why, 200);
  return m;
}

// Each byte view a call sent may stand in its arguments once: a part named twice would be
// handed to its command twice, and one that was never sent is no part. Strings are found as
// the JSON reader finds them (the text has been checked), so a page's own text that merely
// holds the form, quoted inside a string, is no reference.
base::Status check_references(std::string_view text, std::size_t count) {
  std::vector<bool> named(count);
  for (std::size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"', at)) {
    const std::size_t end = base::json::string_end(text, at);
    if (end == std::string_view::npos) break;
    if (auto index = ByteParts::reference(text.substr(at, end - at))) {
      if (*index >= count) return base::err("the call names a byte view it did not send");
      if (named[*index]) return base::err("the call names a byte view more than once");
      named[*index] = true;
    }
    at = end;
  }
  return {};
}

}  // namespace

PageMessage load_page_message(const MessageLoader& load, const ReadRules& rules) {
  LoadedMessage loaded = load();
  if (!loaded.unreadable.empty()) return dropped(std::move(loaded.unreadable));
  // A large message's buffers (its text and views, what is read from them) go soon, whether
  // it is refused, dropped or dispatched: noted here, once, so that what a burst of them
  // leaves goes back to the system once it is over.
  if (const std::size_t size = loaded.text.text.size() + loaded.parts.bytes(); size >= LARGE_PAGE_MESSAGE)
    base::memory::note_large_work(size);
  return PageMessageReader::read(std::move(loaded.text), std::move(loaded.parts), rules);
}

PageMessage too_long_page_message() {
  return dropped("longer than " + std::to_string(MAX_PAGE_MESSAGE) + " bytes");
}

PageMessage PageMessageReader::read(HeldText source, ByteParts parts, const ReadRules& rules) {
  const std::string_view text = source.text;
  if (text.size() + parts.bytes() > MAX_PAGE_MESSAGE) return too_long_page_message();
  base::json::ParseOptions options;
  options.max_depth = MAX_PAGE_MESSAGE_DEPTH;
  // The whole message is checked once; its members are then read one by one, so that the
  // arguments of a command that reads them as text never become a tree.
  auto checked = base::json::check(text, options);
  // Members are delimited even in a text that failed its check, so that a call whose
  // arguments are refused (nested too deep, say) still hears why under its id.
  auto members = base::json::object_members(text);
  if (!members) return dropped(checked ? "not a JSON object" : checked.error());
  auto find = [&](std::string_view key) -> const std::string_view* {
    for (const auto& m : *members)
      if (m.key == key) return &m.value;
    return nullptr;
  };
  // A member of checked text always parses.
  auto read_member = [&](const std::string_view* value) {
    if (!value) return json();
    auto parsed = base::json::parse(*value);
    return parsed ? std::move(*parsed) : json();
  };

  json kind = read_member(find("kind"));
  if (kind != "invoke") return dropped(checked ? "not a call" : checked.error());
  json id = read_member(find("id"));
  bool id_ok = id.is_number_integer() || (id.is_string() && id.get_ref<const std::string&>().size() <= 64);
  if (!id_ok) return dropped(checked ? "a call needs an id (an integer or a short string)" : checked.error());

  // From here on the page hears the outcome under the call's id.
  PageMessage m;
  m.kind = PageMessage::Kind::refused;
  m.call_id = std::move(id);
  auto refuse = [&](std::string why) {
    m.why = base::json::clip(why, 200);
    return std::move(m);
  };
  if (!checked) return refuse("the call is not well-formed JSON: " + checked.error());
  const std::string_view* cmd_text = find("cmd");
  json cmd = read_member(cmd_text);
  if (!cmd.is_string()) return refuse("a call needs a command name");
  if (cmd.get_ref<const std::string&>().size() > MAX_COMMAND_NAME)
    return refuse("a call's command name is longer than " + std::to_string(MAX_COMMAND_NAME) + " bytes");
  m.cmd = std::move(cmd.get_ref<std::string&>());
  if (json key = read_member(find("key")); key.is_string()) m.key = std::move(key.get_ref<std::string&>());
  // A call without this launch's key is refused by its name alone: nothing more of it is read.
  if (!rules.invoke_key.empty() && m.key != rules.invoke_key) {
    m.kind = PageMessage::Kind::call;
    return m;
  }

  if (parts.size() > MAX_PAGE_BYTE_PARTS)
    return refuse("a call carries at most " + std::to_string(MAX_PAGE_BYTE_PARTS) + " byte views");
  // The page script names how many byte views it sent beside the text: a message that lost
  // or gained one on the way is refused rather than read with the wrong bytes.
  if (const auto* count_text = find("binary")) {
    json count = read_member(count_text);
    if (!count.is_number_unsigned() || count.get<uint64_t>() != parts.size())
      return refuse("the call's binary parts do not match its count");
  } else if (!parts.empty()) {
    return refuse("the call's binary parts do not match its count");
  }
  // Byte views stand only where a command takes bytes, which reads them from its text; a
  // tree never holds them.
  const bool as_text = rules.args_as_text && rules.args_as_text(m.cmd);
  if (!parts.empty()) {
    if (!as_text || !rules.takes_byte_views || !rules.takes_byte_views(m.cmd))
      return refuse("the command " + base::json::clip(m.cmd) + " takes no byte views");
    if (const auto* args = find("args")) {
      if (auto named = check_references(*args, parts.size()); !named) return refuse(named.error());
    }
  }

  m.body = json::object();
  if (const auto* bytes_text = find("bytes")) {
    json bytes = read_member(bytes_text);
    if (!bytes.is_string()) return refuse("the call's bytes must be base64 text");
    auto decoded = base::base64_decode_bytes(bytes.get_ref<const std::string&>());
    if (!decoded) return refuse("the call's bytes are not base64: " + decoded.error());
    m.body = std::move(*decoded);
  } else if (const auto* args = find("args")) {
    if (as_text) {
      m.body = ArgsText(HeldText{source.holder, *args}, parts);
    } else {
      m.body = read_member(args);
    }
  } else if (as_text) {
    m.body = ArgsText();
  }
  if (const auto* list_text = find("channels")) {
    json list = read_member(list_text);
    if (!list.is_array() || list.size() > MAX_PAGE_CHANNELS)
      return refuse("the call's channel list is not a list of channel ids");
    for (const auto& c : list) {
      if (!c.is_number_unsigned() || c.get<uint64_t>() == 0 || c.get<uint64_t>() > 999999999)
        return refuse("the call's channel list is not a list of channel ids");
      m.channels.push_back(c.get<uint32_t>());
    }
  }
  m.kind = PageMessage::Kind::call;
  return m;
}

}  // namespace detail

}  // namespace fw

#include "framework/page_message.h"

#include "base/base64.h"
#include "base/json.h"

namespace fw {

ByteParts::ByteParts(std::vector<std::vector<uint8_t>> parts)
    : parts_(parts.empty() ? nullptr : std::make_shared<const std::vector<std::vector<uint8_t>>>(std::move(parts))) {}

const std::vector<uint8_t>* ByteParts::find(std::string_view value) const {
  constexpr std::string_view prefix = "\"__BYTES__:";
  if (!parts_ || value.size() < prefix.size() + 2 || value.size() > prefix.size() + 10 ||
      value.substr(0, prefix.size()) != prefix || value.back() != '"')
    return nullptr;
  std::size_t index = 0;
  for (char c : value.substr(prefix.size(), value.size() - prefix.size() - 1)) {
    if (c < '0' || c > '9') return nullptr;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index < parts_->size() ? &(*parts_)[index] : nullptr;
}

base::Result<ArgsText> ArgsText::make(std::string text, ByteParts parts) {
  base::json::ParseOptions options;
  options.max_depth = detail::MAX_PAGE_MESSAGE_DEPTH;
  if (auto checked = base::json::check(text, options); !checked) return base::err(std::string(checked.error()));
  const std::size_t size = text.size();
  return ArgsText(std::make_shared<const std::string>(std::move(text)), 0, size, std::move(parts));
}

namespace detail {

namespace {

using json = nlohmann::ordered_json;

PageMessage dropped(std::string why) {
  PageMessage m;
  m.why = base::json::clip(why, 200);
  return m;
}

// In a tree, every string that stands for a byte part becomes the part's array of numbers,
// so that a command reading its arguments as a tree sees what a page that sent arrays sends.
void put_parts(json& value, const ByteParts& parts) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.rfind("__BYTES__:", 0) != 0) return;
    if (const auto* part = parts.find(json(s).dump())) {
      json array = json::array();
      array.get_ref<json::array_t&>().reserve(part->size());
      for (uint8_t b : *part) array.push_back(b);
      value = std::move(array);
    }
    return;
  }
  if (value.is_object() || value.is_array())
    for (auto& v : value) put_parts(v, parts);
}

}  // namespace

PageMessage too_long_page_message() {
  return dropped("longer than " + std::to_string(MAX_PAGE_MESSAGE) + " bytes");
}

PageMessage PageMessageReader::read(std::shared_ptr<const std::string> source, ByteParts parts,
                                    const ArgsAsText& args_as_text) {
  const std::string_view text = *source;
  std::size_t size = text.size();
  for (std::size_t i = 0; i < parts.size(); ++i) size += parts[i].size();
  if (size > MAX_PAGE_MESSAGE) return too_long_page_message();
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

  m.body = json::object();
  if (const auto* bytes_text = find("bytes")) {
    json bytes = read_member(bytes_text);
    if (!bytes.is_string()) return refuse("the call's bytes must be base64 text");
    auto decoded = base::base64_decode_bytes(bytes.get_ref<const std::string&>());
    if (!decoded) return refuse("the call's bytes are not base64: " + decoded.error());
    m.body = std::move(*decoded);
  } else if (const auto* args = find("args")) {
    if (args_as_text && args_as_text(m.cmd)) {
      m.body = ArgsText(source, static_cast<std::size_t>(args->data() - source->data()), args->size(), parts);
    } else {
      json tree = read_member(args);
      if (!parts.empty()) put_parts(tree, parts);
      m.body = std::move(tree);
    }
  } else if (args_as_text && args_as_text(m.cmd)) {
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

#include "framework/page_message.h"

#include "base/base64.h"
#include "base/json.h"

namespace fw {

base::Result<ArgsText> ArgsText::make(std::string text) {
  base::json::ParseOptions options;
  options.max_depth = detail::MAX_PAGE_MESSAGE_DEPTH;
  if (auto checked = base::json::check(text, options); !checked) return base::err(std::string(checked.error()));
  const std::size_t size = text.size();
  return ArgsText(std::make_shared<const std::string>(std::move(text)), 0, size);
}

namespace detail {

namespace {

using json = nlohmann::ordered_json;

PageMessage dropped(std::string why) {
  PageMessage m;
  m.why = base::json::clip(why, 200);
  return m;
}

}  // namespace

PageMessage too_long_page_message() {
  return dropped("longer than " + std::to_string(MAX_PAGE_MESSAGE) + " bytes");
}

PageMessage PageMessageReader::read(std::shared_ptr<const std::string> source, const ArgsAsText& args_as_text) {
  const std::string_view text = *source;
  if (text.size() > MAX_PAGE_MESSAGE) return too_long_page_message();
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

  m.body = json::object();
  if (const auto* bytes_text = find("bytes")) {
    json bytes = read_member(bytes_text);
    if (!bytes.is_string()) return refuse("the call's bytes must be base64 text");
    auto decoded = base::base64_decode(bytes.get_ref<const std::string&>());
    if (!decoded) return refuse("the call's bytes are not base64: " + decoded.error());
    m.body = std::vector<uint8_t>(decoded->begin(), decoded->end());
  } else if (const auto* args = find("args")) {
    if (args_as_text && args_as_text(m.cmd)) {
      m.body = ArgsText(source, static_cast<std::size_t>(args->data() - source->data()), args->size());
    } else {
      m.body = read_member(args);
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

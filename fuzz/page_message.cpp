// The reader of a page's bridge messages. Besides crashes: a message read with its arguments
// kept as text reads, in every other part, as the message read with them as a tree, and the
// text reads as that tree; no reason carries the page's input back at length.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "base/json.h"
#include "check.h"
#include "framework/page_message.h"

namespace {

using fw::detail::PageMessage;
using Json = base::json::Json;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
  const PageMessage as_tree = fw::detail::read_page_message(text, {});
  const PageMessage as_text = fw::detail::read_page_message(text, [](std::string_view) { return true; });
  FUZZ_CHECK(as_tree.kind == as_text.kind);
  FUZZ_CHECK(as_tree.why == as_text.why && as_tree.cmd == as_text.cmd && as_tree.key == as_text.key);
  FUZZ_CHECK(as_tree.call_id == as_text.call_id && as_tree.channels == as_text.channels);
  FUZZ_CHECK(as_tree.why.size() <= 512 && as_tree.cmd.size() <= fw::detail::MAX_COMMAND_NAME);
  if (as_tree.kind != PageMessage::Kind::call) return 0;
  if (const auto* tree = std::get_if<Json>(&as_tree.body)) {
    const auto* args = std::get_if<fw::ArgsText>(&as_text.body);
    FUZZ_CHECK(args != nullptr);
    auto read = base::json::parse(args->text());
    FUZZ_CHECK(read.ok() && *read == *tree);
  } else {
    FUZZ_CHECK(std::get<std::vector<std::uint8_t>>(as_tree.body) == std::get<std::vector<std::uint8_t>>(as_text.body));
  }
  return 0;
}

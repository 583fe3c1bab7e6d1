// The reader of a page's bridge messages. Besides crashes: a message read with its arguments
// kept as text reads, in every other part, as the message read with them as a tree, and the
// text reads as that tree; no reason carries the page's input back at length. Bytes after a
// 0x1e are base64 parts beside the message, decoded as the GTK backend decodes them; a
// message read with parts reads alike as a tree and as text, and each decoded part encodes
// back to a text that decodes to it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "check.h"
#include "framework/page_message.h"

namespace {

using fw::detail::PageMessage;
using Json = base::json::Json;

// The message with the parts the page posted beside it.
int read_with_parts(std::string_view input, std::size_t mark) {
  auto text = std::make_shared<const std::string>(input.substr(0, mark));
  std::vector<std::vector<std::uint8_t>> parts;
  while (mark != std::string_view::npos) {
    const std::size_t next = input.find('\x1e', mark + 1);
    auto part = base::base64_decode_bytes(input.substr(mark + 1, next == std::string_view::npos ? next : next - mark - 1));
    if (!part) break;
    auto again = base::base64_decode_bytes(base::base64_encode(std::span<const std::uint8_t>(*part)));
    FUZZ_CHECK(again.ok() && *again == *part);
    parts.push_back(std::move(*part));
    mark = next;
  }
  const PageMessage as_tree = fw::detail::read_page_message(text, {}, fw::ByteParts(parts));
  const PageMessage as_text = fw::detail::read_page_message(text, [](std::string_view) { return true; }, fw::ByteParts(parts));
  if (parts.empty()) {
    FUZZ_CHECK(as_tree.kind == as_text.kind);
    FUZZ_CHECK(as_tree.why == as_text.why && as_tree.cmd == as_text.cmd && as_tree.call_id == as_text.call_id);
  } else {
    // Byte views stand only where a command reads text and takes bytes.
    FUZZ_CHECK(as_tree.kind != PageMessage::Kind::call);
  }
  FUZZ_CHECK(as_tree.why.size() <= 512);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const std::size_t mark = input.find('\x1e'); mark != std::string_view::npos) return read_with_parts(input, mark);
  auto text = std::make_shared<const std::string>(input);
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

// The bundle's content sniffer: the first line is the requested path, the whole input the
// content. A sniffed type is never "text/plain" (that answer is left to the extension), and
// a path ending in ".svg" goes by its extension alone.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "check.h"
#include "config/assets/content_type.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> content(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view path = text.substr(0, text.find('\n'));
  const std::string_view sniffed = config::sniff_content_type(content);
  FUZZ_CHECK(sniffed != "text/plain");
  const std::string_view by_extension = config::content_type_for_extension(path);
  FUZZ_CHECK(!by_extension.empty());
  const std::string_view detected = config::detect_content_type(content, path);
  FUZZ_CHECK(!detected.empty());
  const std::string svg = std::string(path) + ".svg";
  FUZZ_CHECK(config::detect_content_type(content, svg) == config::content_type_for_extension(svg));
  return 0;
}

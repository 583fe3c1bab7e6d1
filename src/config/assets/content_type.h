// The Content-Type of a bundle file: its first bytes decide when they carry a known signature,
// otherwise the requested path's extension does.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace config {

// The type named by the content's signature, or empty when none matches (or the match is
// only "text/plain").
std::string_view sniff_content_type(std::span<const std::uint8_t> content);

// The type of the text after the last "." of the path (the whole path when it has none);
// "text/html" for anything not in the table.
std::string_view content_type_for_extension(std::string_view path);

// Paths ending in ".svg" go by extension alone; everything else is sniffed first.
std::string_view detect_content_type(std::span<const std::uint8_t> content, std::string_view path);

}  // namespace config

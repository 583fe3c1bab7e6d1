// Base64 in the standard alphabet (with '=' padding) and the URL-safe one ('-' and '_',
// written without padding). Decoding is strict: no white space, no stray characters, no
// misplaced padding and no non-zero bits after the last byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

enum class Base64Alphabet { standard, url_safe };

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard);
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::standard);
// Appends the encoding of `bytes` to `out`.
void base64_append(std::string& out, std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard);

// The standard alphabet requires padding; the URL-safe one accepts text with or without it.
Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard);
// The same, into a byte vector (a page message's byte parts).
Result<std::vector<std::uint8_t>> base64_decode_bytes(std::string_view text,
                                                      Base64Alphabet alphabet = Base64Alphabet::standard);

}  // namespace base

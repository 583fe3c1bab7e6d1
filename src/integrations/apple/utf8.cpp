/*
 * Walks the bytes once, copying well-formed UTF-8 unchanged and writing a replacement character
 * where a sequence breaks off.
 */
#include "integrations/apple/utf8.h"

namespace app_intents {

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    // These bound the second byte alone, where overlong forms, surrogates and values above
    // U+10FFFF show: after 0xE0 it must be at least 0xA0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is replaced as one unit (the maximal subpart).
    std::size_t j = 1;
    while (j < len && i + j < n) {
      const unsigned char cc = b[i + j];
      const unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (cc < l || cc > h) break;
      ++j;
    }
    if (j == len) {
      out.append(s.substr(i, len));
    } else {
      out += REPLACEMENT;
    }
    // j is at least 1, so the loop always advances; E2 82 41 gives one replacement for two bytes,
    // then A.
    i += j;
  }
  return out;
}

}  // namespace app_intents

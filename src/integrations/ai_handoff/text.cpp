/*
 * Decodes UTF-8 by hand, with sequence_at as the one judge of what is well formed. Validation,
 * lossy copying and scalar decoding all step by its signed length, so they agree on where a
 * sequence ends, and trim builds on the decoder.
 */
#include "integrations/ai_handoff/text.h"

namespace ai_handoff::text {
namespace {

// Length of the well-formed sequence at `pos`, or of its maximal ill-formed subpart
// (at least 1) negated.
int sequence_at(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return 1;
  int need;
  // The range of the second byte, narrowed below for four lead bytes: E0 and F0 would otherwise
  // allow overlong forms, ED surrogates, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or anything from F5 up cannot begin a sequence.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) return -k;
    unsigned char b = byte(pos + k);
    // The bytes before the failing one form the bad part: E2 82 41 gives -2, so the next step
    // starts at 41 and the letter survives.
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -k;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    int n = sequence_at(bytes, pos);
    if (n < 0) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    int n = sequence_at(bytes, pos);
    if (n > 0) {
      out.append(bytes.substr(pos, static_cast<std::size_t>(n)));
      pos += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      // The length is at least 1 even for bad bytes, so the loop always moves on.
      pos += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string display(const std::filesystem::path& path) { return lossy(path.native()); }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t next_scalar(std::string_view s, std::size_t& pos) {
  const int n = sequence_at(s, pos);
  if (n < 0) {
    pos += static_cast<std::size_t>(-n);
    return 0xFFFD;
  }
  auto b = [&](int i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[pos + static_cast<std::size_t>(i)]));
  };
  char32_t c = b(0);
  // C3 A9 gives 3 shifted left by 6, or C0, joined with 29: U+00E9.
  if (n == 2) c = ((c & 0x1F) << 6) | (b(1) & 0x3F);
  if (n == 3) c = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  if (n == 4) c = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  pos += static_cast<std::size_t>(n);
  return c;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    // Decodes with a copy of the position, so that begin stays in front of the scalar that stops
    // the loop.
    if (!is_white_space(next_scalar(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // The last scalar starts at most three continuation bytes back; it counts only when
    // it is well formed and ends exactly at `end`.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // Cutting the view at end keeps the decoder off bytes already trimmed. For 20 80 it reads the
    // blank but stops one byte short of end, so both bytes stay.
    std::size_t p = start;
    if (!is_white_space(next_scalar(s.substr(0, end), p)) || p != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace ai_handoff::text

/*
 * Converts bytes to base64 text and back, in the standard and the URL-safe alphabet. Every
 * encoding call ends in encode_into, which turns whole three-byte groups into text through a pair
 * table and writes a tail of one or two bytes by hand. Both decoding calls share one template,
 * which checks length and padding first, then characters, then leftover bits, and returns an error
 * at the first check that fails. The look-up tables are function-local statics, built on first use
 * and only read afterwards.
 */
#include "base/base64.h"

#include <array>
#include <cstring>

namespace base {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The two characters of every 12 bits, so a group of three bytes takes two look-ups, not four
// (a bridged answer's body, up to 64 MiB, is written this way).
using Pairs = std::array<std::uint16_t, 4096>;
// Splits index i into two 6-bit halves, so pairs[1] holds "AB" (table[0], table[1]). memcpy keeps
// the two characters in memory order on any byte order, so an entry must also be copied out as
// bytes, never shifted apart as a number.
Pairs make_pairs(const char* table) {
  Pairs pairs;
  for (int i = 0; i < 4096; ++i) {
    const char two[2] = {table[i >> 6], table[i & 63]};
    std::memcpy(&pairs[i], two, 2);
  }
  return pairs;
}

void encode_into(std::string& out, const std::uint8_t* p, std::size_t n, Base64Alphabet alphabet) {
  static const Pairs standard_pairs = make_pairs(kStandard);
  static const Pairs url_safe_pairs = make_pairs(kUrlSafe);
  const char* table = alphabet == Base64Alphabet::standard ? kStandard : kUrlSafe;
  const Pairs& pairs = alphabet == Base64Alphabet::standard ? standard_pairs : url_safe_pairs;
  const bool pad = alphabet == Base64Alphabet::standard;
  // Rounds up to whole groups: 4 bytes reserve 8 characters. Unpadded output may use one or two
  // fewer.
  out.reserve(out.size() + (n + 2) / 3 * 4);
  std::size_t i = 0;
  // Whole groups through a small block on the stack: the output is appended a block at a
  // time, never zero-filled first.
  char block[4096];
  while (i + 3 <= n) {
    std::size_t w = 0;
    // The block size is a multiple of 4, so a full block holds exactly 1024 groups (3072 input
    // bytes) and no group is split between two appends.
    for (; i + 3 <= n && w + 4 <= sizeof block; i += 3, w += 4) {
      // For "Man" v is 0x4D616E: the high half 0x4D6 gives "TW" and the low half 0x16E gives "Fu".
      const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
      std::memcpy(block + w, &pairs[v >> 12], 2);
      std::memcpy(block + w + 2, &pairs[v & 0xfff], 2);
    }
    out.append(block, w);
  }
  // One byte left: its 8 bits fill two characters, the last 4 bits being zero. "M" becomes "TQ==",
  // or "TQ" without padding.
  if (n - i == 1) {
    std::uint32_t v = p[i] << 16;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (n - i == 2) {
    // Two bytes left: 16 bits fill three characters, the last 2 bits being zero. "Ma" becomes
    // "TWE=".
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    if (pad) out += '=';
  }
}

std::string encode(const std::uint8_t* p, std::size_t n, Base64Alphabet alphabet) {
  std::string out;
  encode_into(out, p, n, alphabet);
  return out;
}

// Maps a character to its 6-bit value and everything outside the alphabet to -1. '=' is outside
// too, which is how padding in the middle of a text gets refused.
std::array<int, 256> make_reverse(const char* table) {
  std::array<int, 256> r;
  r.fill(-1);
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(table[i])] = i;
  return r;
}

}  // namespace

void base64_append(std::string& out, std::string_view bytes, Base64Alphabet alphabet) {
  encode_into(out, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), alphabet);
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
  return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), alphabet);
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet) {
  return encode(bytes.data(), bytes.size(), alphabet);
}

namespace {

// Four characters at a time into a buffer sized once (a chunk's worth of base64 is decoded
// on the main thread as its message arrives).
template <class Bytes>
Result<Bytes> decode(std::string_view text, Base64Alphabet alphabet) {
  static const auto standard = make_reverse(kStandard);
  static const auto url_safe = make_reverse(kUrlSafe);
  const auto& rev = alphabet == Base64Alphabet::standard ? standard : url_safe;

  // Strips at most two '='. A third one stays in the body and fails the look-up there.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  // Padded text must fill whole groups in either alphabet. "TQ" passes as URL-safe but not as
  // standard; "TQ=" fails in both.
  if (alphabet == Base64Alphabet::standard || pad > 0) {
    if (text.size() % 4 != 0) return err("invalid base64: wrong length or padding");
  }
  const std::size_t rest = body.size() % 4;
  // A single leftover character carries 6 bits, too few for a byte. Only unpadded URL-safe text
  // gets this far with one.
  if (rest == 1) return err("invalid base64: wrong length");

  const std::size_t whole = body.size() - rest;
  Bytes out;
  // A tail of 2 characters gives 1 byte and a tail of 3 gives 2: "TWFuTQ" decodes to 3 + 1 = 4
  // bytes.
  out.resize(whole / 4 * 3 + (rest ? rest - 1 : 0));
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* in = reinterpret_cast<const unsigned char*>(body.data());
  for (std::size_t i = 0; i < whole; i += 4, o += 3) {
    const int a = rev[in[i]], b = rev[in[i + 1]], c = rev[in[i + 2]], d = rev[in[i + 3]];
    // -1 has all its bits set, so the OR is negative exactly when at least one of the four
    // look-ups failed.
    if ((a | b | c | d) < 0) return err("invalid base64: unexpected character");
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }
  if (rest) {
    // The third character is read only when it exists; the 0 in its place keeps the sign test and
    // the shifts valid.
    const int a = rev[in[whole]], b = rev[in[whole + 1]], c = rest == 3 ? rev[in[whole + 2]] : 0;
    if ((a | b | c) < 0) return err("invalid base64: unexpected character");
    // "TQ" gives 0x4D0000 and passes the check below; "TR" gives 0x4D1000 and is refused, so texts
    // that differ only in unused bits cannot decode to the same bytes.
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6);
    // The bits after the last whole byte must be zero.
    if (rest == 2 ? (v & 0xffff) != 0 : (v & 0xff) != 0) return err("invalid base64: non-zero trailing bits");
    o[0] = static_cast<unsigned char>(v >> 16);
    if (rest == 3) o[1] = static_cast<unsigned char>(v >> 8);
  }
  return out;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet) {
  return decode<std::string>(text, alphabet);
}

Result<std::vector<std::uint8_t>> base64_decode_bytes(std::string_view text, Base64Alphabet alphabet) {
  return decode<std::vector<std::uint8_t>>(text, alphabet);
}

}  // namespace base

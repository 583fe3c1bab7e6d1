/*
 * Fills buffers from OpenSSL's generator and turns 16 such bytes into a hex id, passing a
 * generator failure on as an error text.
 */
#include "base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace base {

Status random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes its count as an int, so a span above INT_MAX bytes is filled in several
    // calls; an empty one makes none.
    std::size_t n = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      unsigned long code = ERR_get_error();
      char buf[256] = "random generator failed";
      if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
      return err(std::string("random bytes unavailable: ") + buf);
    }
    done += n;
  }
  return {};
}

Result<std::string> random_hex_id() {
  std::uint8_t raw[16];
  if (auto st = random_bytes(raw); !st) return err(st.error());
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    // High half first: 0x3f gives "3f".
    out[2 * i] = digits[raw[i] >> 4];
    out[2 * i + 1] = digits[raw[i] & 15];
  }
  return out;
}

}  // namespace base

#include "config/assets/siphash.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using config::siphash::Hash128;
using config::siphash::siphash13_128;

// A second, deliberately plain reading of the algorithm: the message is padded to whole
// words with the length in the top byte of the last one, and every word goes through the
// same compression. It shares no code with the implementation under test.
Hash128 reference13_128(std::uint64_t k0, std::uint64_t k1, const std::string& message) {
  std::uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL ^ 0xee, k0 ^ 0x6c7967656e657261ULL,
                        k1 ^ 0x7465646279746573ULL};
  auto round = [&] {
    v[0] += v[1], v[1] = std::rotl(v[1], 13), v[1] ^= v[0], v[0] = std::rotl(v[0], 32);
    v[2] += v[3], v[3] = std::rotl(v[3], 16), v[3] ^= v[2];
    v[0] += v[3], v[3] = std::rotl(v[3], 21), v[3] ^= v[0];
    v[2] += v[1], v[1] = std::rotl(v[1], 17), v[1] ^= v[2], v[2] = std::rotl(v[2], 32);
  };
  std::vector<unsigned char> padded(message.begin(), message.end());
  while (padded.size() % 8 != 7) padded.push_back(0);
  padded.push_back(static_cast<unsigned char>(message.size()));
  for (std::size_t i = 0; i < padded.size(); i += 8) {
    std::uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | padded[i + static_cast<std::size_t>(b)];
    v[3] ^= m;
    round();
    v[0] ^= m;
  }
  v[2] ^= 0xee;
  round(), round(), round();
  const std::uint64_t h1 = v[0] ^ v[1] ^ v[2] ^ v[3];
  v[1] ^= 0xdd;
  round(), round(), round();
  return {h1, v[0] ^ v[1] ^ v[2] ^ v[3]};
}

TEST(SipHash, AgreesWithAPlainReadingAtEveryTailLength) {
  std::string message;
  for (int len = 0; len <= 40; ++len) {
    EXPECT_EQ(siphash13_128(0, 0xb33780d1db3dcb27ULL, message), reference13_128(0, 0xb33780d1db3dcb27ULL, message))
        << "length " << len;
    EXPECT_EQ(siphash13_128(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message),
              reference13_128(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message))
        << "length " << len;
    message.push_back(static_cast<char>(0x80 + len * 7));
  }
}

TEST(SipHash, EveryInputBitAndKeyBitChangesAboutHalfTheOutput) {
  const std::string base = "/chunk-AQRSZX24.js";
  const Hash128 h = siphash13_128(0, 42, base);
  double total = 0;
  int flips = 0;
  for (std::size_t i = 0; i < base.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = base;
      changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
      const Hash128 g = siphash13_128(0, 42, changed);
      const int d1 = std::popcount(h.h1 ^ g.h1), d2 = std::popcount(h.h2 ^ g.h2);
      EXPECT_GT(d1, 10);
      EXPECT_GT(d2, 10);
      total += d1 + d2;
      ++flips;
    }
  }
  EXPECT_NEAR(total / flips, 64.0, 3.0);
  EXPECT_NE(siphash13_128(0, 43, base), h);
  EXPECT_NE(siphash13_128(1, 42, base), h);
  // The length is part of the hash: a trailing zero byte is a different message.
  EXPECT_NE(siphash13_128(0, 42, base + std::string(1, '\0')), h);
  EXPECT_NE(siphash13_128(0, 42, ""), siphash13_128(0, 42, std::string(1, '\0')));
}

TEST(SipHash, SpreadsSimilarPathsEvenlyOverBuckets) {
  constexpr int BUCKETS = 64, KEYS = 64 * 200;
  std::vector<int> count(BUCKETS, 0);
  std::set<std::uint64_t> distinct;
  for (int i = 0; i < KEYS; ++i) {
    const Hash128 h = siphash13_128(0, 7, "/chunk-" + std::to_string(i) + ".js");
    ++count[(h.h1 >> 32) % BUCKETS];
    distinct.insert(h.h1);
  }
  double chi2 = 0;
  for (int c : count) chi2 += (c - 200.0) * (c - 200.0) / 200.0;
  EXPECT_LT(chi2, 120.0);  // 63 degrees of freedom: far above the 99.9th percentile (about 104)
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(KEYS));
}

}  // namespace

// SipHash with a configurable number of compression and finalisation rounds, in its 64-bit
// and 128-bit output forms. The asset map's index uses SipHash-1-3 with 128-bit output; the
// build tool and the run-time lookup share this one definition so they can never disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace config::siphash {

struct Hash128 {
  std::uint64_t h1;  // first output word
  std::uint64_t h2;  // second output word
  friend bool operator==(const Hash128&, const Hash128&) = default;
};

namespace detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  constexpr void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  constexpr std::uint64_t sum() const { return v0 ^ v1 ^ v2 ^ v3; }
};

constexpr std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

template <int C, int D>
constexpr State absorb(std::uint64_t k0, std::uint64_t k1, const unsigned char* data, std::size_t len, bool wide) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;
  const std::size_t whole = len - len % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le(data + i, 8);
    s.v3 ^= m;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= m;
  }
  const std::uint64_t last = (std::uint64_t{len & 0xff} << 56) | load_le(data + whole, len % 8);
  s.v3 ^= last;
  for (int r = 0; r < C; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= wide ? 0xee : 0xff;
  for (int r = 0; r < D; ++r) s.round();
  return s;
}

}  // namespace detail

template <int C, int D>
constexpr std::uint64_t hash64(std::uint64_t k0, std::uint64_t k1, const unsigned char* data, std::size_t len) {
  return detail::absorb<C, D>(k0, k1, data, len, false).sum();
}

template <int C, int D>
constexpr Hash128 hash128(std::uint64_t k0, std::uint64_t k1, const unsigned char* data, std::size_t len) {
  detail::State s = detail::absorb<C, D>(k0, k1, data, len, true);
  const std::uint64_t h1 = s.sum();
  s.v1 ^= 0xdd;
  for (int r = 0; r < D; ++r) s.round();
  return {h1, s.sum()};
}

inline Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return hash128<1, 3>(k0, k1, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace config::siphash

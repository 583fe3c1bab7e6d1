// The asset map's index: hash-and-displace (CHD) over keyed SipHash-1-3. A path is hashed once;
// the upper half of the first word picks a bucket, whose displacement pair turns the two lower
// halves into a slot. The builder searches displacements so that every key gets a slot of its
// own; it is used by the build tool and by tests that make small maps of their own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets/siphash.h"

namespace config {

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

namespace perfect_hash {

struct KeyHashes {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};

inline KeyHashes key_hashes(std::uint64_t hash_key, std::string_view key) {
  const siphash::Hash128 h = siphash::siphash13_128(0, hash_key, key);
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1), static_cast<std::uint32_t>(h.h2)};
}

// Slot arithmetic wraps in 32 bits before the final modulo, as the lookup does.
inline std::uint32_t slot(Displacement d, std::uint32_t f1, std::uint32_t f2, std::uint32_t slots) {
  const std::uint32_t mixed = d.d2 + f1 * d.d1 + f2;
  return mixed % slots;
}

struct Index {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> displacements;
  std::vector<std::uint32_t> slot_of_key;  // slot_of_key[i] is the slot of keys[i]
};

// About five keys per bucket keeps the search short and the table small.
inline std::size_t bucket_count(std::size_t keys) { return keys == 0 ? 0 : (keys + 4) / 5; }

namespace detail {

inline std::optional<Index> try_key(const std::vector<std::string>& keys, std::uint64_t hash_key) {
  const std::size_t n = keys.size();
  const std::size_t nb = bucket_count(n);
  std::vector<KeyHashes> hashes;
  hashes.reserve(n);
  std::vector<std::vector<std::size_t>> buckets(nb);
  for (std::size_t i = 0; i < n; ++i) {
    hashes.push_back(key_hashes(hash_key, keys[i]));
    buckets[hashes.back().g % nb].push_back(i);
  }
  std::vector<std::size_t> order(nb);
  for (std::size_t b = 0; b < nb; ++b) order[b] = b;
  // Largest buckets first, ties by bucket number so the result does not depend on the sort.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  Index index;
  index.hash_key = hash_key;
  index.displacements.assign(nb, Displacement{0, 0});
  index.slot_of_key.assign(n, 0);
  std::vector<bool> taken(n, false);
  std::vector<std::uint32_t> trial;
  const auto slots = static_cast<std::uint32_t>(n);
  for (std::size_t b : order) {
    const auto& members = buckets[b];
    if (members.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < slots && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < slots && !placed; ++d2) {
        trial.clear();
        bool fits = true;
        for (std::size_t k : members) {
          const std::uint32_t s = slot({d1, d2}, hashes[k].f1, hashes[k].f2, slots);
          if (taken[s] || std::find(trial.begin(), trial.end(), s) != trial.end()) {
            fits = false;
            break;
          }
          trial.push_back(s);
        }
        if (!fits) continue;
        for (std::size_t j = 0; j < members.size(); ++j) {
          taken[trial[j]] = true;
          index.slot_of_key[members[j]] = trial[j];
        }
        index.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return index;
}

}  // namespace detail

// Deterministic: the same keys and seed always give the same index, so builds reproduce.
// Keys must be distinct. Returns nothing only if no key of the seed's sequence works.
inline std::optional<Index> build(const std::vector<std::string>& keys, std::uint64_t seed) {
  if (keys.empty()) return Index{seed, {}, {}};
  std::uint64_t state = seed;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // splitmix64 steps through candidate keys from the fixed seed.
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    if (auto index = detail::try_key(keys, z)) return index;
  }
  return std::nullopt;
}

}  // namespace perfect_hash
}  // namespace config

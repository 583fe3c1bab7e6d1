/*
 * Builds perfect hash indexes over generated paths and checks that a lookup takes each key to a
 * slot of its own below the key count. ph::build turns the keys and a seed into a hash key and
 * displacements, and lookup_slot works from those values alone, which holds builder and reader to
 * the same arithmetic. Further tests cover repeatability for one seed, 32-bit wrap-around and
 * lookups in an empty map.
 */
#include "config/assets/perfect_hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/assets/asset_map.h"

namespace {

namespace ph = config::perfect_hash;

// Distinct multiples of 7919 keep the keys unique; two equal keys could not get separate slots.
std::vector<std::string> paths(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("/chunk-" + std::to_string(i * 7919) + ".js");
  return out;
}

// Slot as the run-time lookup computes it, from nothing but the index's public values.
std::uint32_t lookup_slot(const ph::Index& index, const std::string& key, std::size_t n) {
  const ph::KeyHashes h = ph::key_hashes(index.hash_key, key);
  // g picks the bucket, and that bucket's displacement pair then turns f1 and f2 into the slot.
  return ph::slot(index.displacements[h.g % index.displacements.size()], h.f1, h.f2, static_cast<std::uint32_t>(n));
}

TEST(PerfectHash, EveryKeyGetsASlotOfItsOwn) {
  for (std::size_t n : {1u, 2u, 5u, 6u, 64u, 300u, 1000u}) {
    const std::vector<std::string> keys = paths(n);
    const auto index = ph::build(keys, 1234);
    ASSERT_TRUE(index) << n;
    EXPECT_EQ(index->displacements.size(), ph::bucket_count(n));
    std::set<std::uint32_t> slots;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t s = lookup_slot(*index, keys[i], n);
      EXPECT_EQ(s, index->slot_of_key[i]);
      EXPECT_LT(s, n);
      slots.insert(s);
    }
    // With each slot below n, n distinct values mean that no slot is left empty.
    EXPECT_EQ(slots.size(), n) << "two keys share a slot with " << n << " keys";
  }
}

TEST(PerfectHash, SameKeysAndSeedGiveTheSameIndex) {
  const std::vector<std::string> keys = paths(300);
  const auto a = ph::build(keys, 99), b = ph::build(keys, 99);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->hash_key, b->hash_key);
  EXPECT_EQ(a->slot_of_key, b->slot_of_key);
  ASSERT_EQ(a->displacements.size(), b->displacements.size());
  for (std::size_t i = 0; i < a->displacements.size(); ++i) {
    EXPECT_EQ(a->displacements[i].d1, b->displacements[i].d1);
    EXPECT_EQ(a->displacements[i].d2, b->displacements[i].d2);
  }
}

// Without the wrap the first sum would be 3 * 2^32, which leaves 5 when divided by 7, so the
// expected 0 tells 32-bit from 64-bit arithmetic.
TEST(PerfectHash, SlotArithmeticWrapsIn32Bits) {
  // 0xffffffff * 2 + 3 + 0xffffffff wraps to 0 mod 2^32 before the modulo by the slot count.
  EXPECT_EQ(ph::slot({2, 3}, 0xffffffffu, 0xffffffffu, 7), 0u);
  EXPECT_EQ(ph::slot({0, 0}, 5, 12, 7), 5u);
}

TEST(PerfectHash, EmptyMapFindsNothing) {
  // There are no slots to take a remainder by, so find has to answer before any slot arithmetic.
  const config::AssetMap empty{};
  EXPECT_EQ(empty.find("/index.html"), nullptr);
  EXPECT_EQ(empty.find(""), nullptr);
  EXPECT_FALSE(empty.get("/index.html"));
}

}  // namespace

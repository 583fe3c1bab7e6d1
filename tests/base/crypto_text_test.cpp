// SHA-256, Base64 and random ids.
#include <gtest/gtest.h>

#include <set>

#include "base/base64.h"
#include "base/random.h"
#include "base/sha256.h"

namespace {

TEST(Sha256, KnownDigestsAndStreaming) {
  EXPECT_EQ(base::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string million(1000000, 'a');
  base::Sha256 h;
  // 4,099 is not a multiple of SHA-256's 64 byte block, so the updates cross block borders at
  // changing positions. The last piece is shorter, 3,943 bytes, because substr stops at the end.
  for (std::size_t i = 0; i < million.size(); i += 4099) h.update(std::string_view(million).substr(i, 4099));
  EXPECT_EQ(h.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // After finish the object hashes a new stream.
  EXPECT_EQ(h.update("abc").finish(), base::sha256("abc"));
}

TEST(Base64, EncodesBothAlphabets) {
  struct Case {
    const char* raw;
    const char* standard;
    const char* url;
  };
  // The last row's bytes split into the six-bit values 62, 63, 62, 63, which are the two
  // characters where the alphabets differ. The short rows show that the URL form leaves out the
  // padding.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::base64_encode(std::string_view(c.raw)), c.standard);
    EXPECT_EQ(base::base64_encode(std::string_view(c.raw), base::Base64Alphabet::url_safe), c.url);
    EXPECT_EQ(*base::base64_decode(c.standard), c.raw);
    EXPECT_EQ(*base::base64_decode(c.url, base::Base64Alphabet::url_safe), c.raw);
  }
  // Padding is optional when decoding the URL form, but as the next test shows, it must be the
  // right amount if present.
  EXPECT_EQ(*base::base64_decode("Zg==", base::Base64Alphabet::url_safe), "f");
}

TEST(Base64, DecodingIsStrict) {
  // "Zh==" and "Zm9=" have correct lengths but leave nonzero bits after the last whole byte: h is
  // 33, or 100001, and only its first two bits are used. Accepting them would give one value
  // several spellings.
  const char* bad_standard[] = {"Zg",   "Zg=",  "Zg===",    "Z===", "Zm9v\n", " Zm9v",
                                "Zh==", "Zm9=", "Zg==Zg==", "-_-_", "Zm9v!",  "Z"};
  for (const char* t : bad_standard) EXPECT_FALSE(base::base64_decode(t).ok()) << t;
  const char* bad_url[] = {"Z", "Zh", "+/+/", "Zg=", "Zm8=="};
  for (const char* t : bad_url) EXPECT_FALSE(base::base64_decode(t, base::Base64Alphabet::url_safe).ok()) << t;
}

// Long texts, as a page's byte views arrive: every byte value, each length's tail, and a
// stray character anywhere refused.
TEST(Base64, LongTextsRoundTripAndAStrayCharacterAnywhereIsRefused) {
  std::string raw;
  // 7 and 256 share no factor, so every byte value occurs within the first 256 steps. The total is
  // 3,002 bytes.
  for (int i = 0; i < 3 * 1000 + 2; ++i) raw += static_cast<char>((i * 7) % 256);
  // Lengths of 3,000, 3,001 and 3,002 leave 0, 1 and 2 bytes after the last group of three, which
  // covers each form of padding.
  for (std::size_t n : {raw.size() - 2, raw.size() - 1, raw.size()}) {
    const std::string_view bytes(raw.data(), n);
    const std::string text = base::base64_encode(bytes);
    EXPECT_EQ(*base::base64_decode(text), bytes) << n;
    auto view = base::base64_decode_bytes(text);
    ASSERT_TRUE(view.ok()) << n;
    EXPECT_EQ(std::string(view->begin(), view->end()), bytes) << n;
    // The last position, size minus 5, is the final character before the closing group of four. It
    // tests the end of the long run and not the handling of the tail.
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, text.size() / 2, text.size() - 5}) {
      std::string bad = text;
      bad[at] = '!';
      EXPECT_FALSE(base::base64_decode(bad).ok()) << n << " " << at;
      EXPECT_FALSE(base::base64_decode_bytes(bad).ok()) << n << " " << at;
    }
  }
}

TEST(RandomHexId, ThirtyTwoLowercaseHexDigitsEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = base::random_hex_id();
    ASSERT_TRUE(id.ok()) << id.error();
    ASSERT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*id);
  }
  // A set keeps one copy of equal ids, so a single repeat would make it smaller than 64.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace

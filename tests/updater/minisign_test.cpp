/*
 * Exercises reading minisign public keys and signatures and verifying data with them. KeyPair
 * makes real keys and signature files, which the tests parse, alter or pair with the wrong data
 * before calling verify on bytes in memory or verify_file on a path. Both signature kinds are
 * covered: prehashed, where a hash of the data is signed, and legacy, where the data itself is
 * signed.
 */
#include "config/updater/minisign.h"

#include <gtest/gtest.h>

#include "config/updater/update_settings.h"
#include "fixtures.h"

namespace {

using namespace updater::minisign;
using updater_test::b64;
using updater_test::KeyPair;

// The span only points into the string, so the string must outlive the call that uses it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Replaces line `n` (0-based) of a text.
std::string with_line(std::string text, int n, const std::string& replacement) {
  std::size_t start = 0;
  // Moves past one newline per step. The text must have at least n of them: a failed find returns
  // npos, and adding 1 wraps to 0, back at the first line.
  for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
  auto end = text.find('\n', start);
  // The newline at end is not part of the replaced range, so the number of lines stays the same.
  return text.replace(start, end - start, replacement);
}

TEST(Minisign, BuiltInKeyIsATwoLinePublicKeyFile) {
  EXPECT_EQ(config::UPDATE_PUBKEY.size(), 152u);
  auto key = parse_public_key_base64(config::UPDATE_PUBKEY);
  ASSERT_TRUE(key.ok()) << key.error();
}

TEST(Minisign, GoodSignaturesVerifyPrehashedAndLegacy) {
  KeyPair kp;
  auto key = parse_public_key_base64(kp.public_key_setting());
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->key_id, kp.key_id());
  const std::string message = "package bytes\n\x00\x01\xff";
  for (bool prehashed : {true, false}) {
    auto sig = parse_signature_base64(b64(kp.signature_file(message, {.prehashed = prehashed})));
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_EQ(sig->prehashed, prehashed);
    // The comment reads "hashed" in both rounds while the prehashed flag differs, so the kind of
    // signature is not taken from the comment.
    EXPECT_EQ(sig->trusted_comment, "timestamp:1700000000\tfile:tamblor.tar.gz\thashed");
    EXPECT_TRUE(verify(*key, *sig, bytes_of(message)).ok()) << prehashed;
  }
}

TEST(Minisign, RefusesEverythingThatDoesNotVerify) {
  KeyPair kp, other;
  auto key = *parse_public_key(kp.public_key_file());
  const std::string message = "the real package";

  struct Case {
    const char* name;
    std::string sig_file;
    std::string message;
    const char* error_part;
  };
  auto good = kp.signature_file(message);
  // The trusted comment changed after signing: the global signature no longer covers it.
  auto tampered_comment = with_line(good, 2, "trusted comment: timestamp:1700000000\tfile:evil.tar.gz");
  // A named variable is needed because claimed_id takes a pointer.
  auto foreign_id = other.key_id();
  // The rows tell the checks apart. A differing key id is reported as such even when the right key
  // signed. A forged id gets past that check and fails on the signature. The changed comment fails
  // although the package signature still fits the message.
  std::vector<Case> cases = {
      {"other bytes", good, "the real packagf", "does not match its signature"},
      {"empty bytes", good, "", "does not match its signature"},
      {"signed by another key", other.signature_file(message), message, "expected key"},
      {"another key claiming our id", other.signature_file(message, {.claimed_id = &kp.key_id()}), message,
       "does not match its signature"},
      {"our key claiming another id", kp.signature_file(message, {.claimed_id = &foreign_id}), message, "expected key"},
      {"tampered trusted comment", tampered_comment, message, "trusted comment does not match"},
      {"legacy signature of other bytes", kp.signature_file("x", {.prehashed = false}), message,
       "does not match its signature"},
  };
  for (const auto& c : cases) {
    auto sig = parse_signature(c.sig_file);
    // Each file is well formed, so the refusal has to come from verify and not from the parser.
    ASSERT_TRUE(sig.ok()) << c.name << ": " << sig.error();
    auto s = verify(key, *sig, bytes_of(c.message));
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.error().find(c.error_part), std::string::npos) << c.name << ": " << s.error();
  }
}

TEST(Minisign, MalformedTextsAreRefused) {
  KeyPair kp;
  const auto pub = kp.public_key_file();
  const auto sig = kp.signature_file("m");
  // A public key line decodes to 42 bytes: 2 of algorithm, 8 of key id and 32 of key. Here the
  // length is right, 2 + 40, and only the algorithm is wrong.
  const std::string not_ed = b64(std::string("Xy") + std::string(40, 'k'));
  for (const auto& bad : std::vector<std::string>{
           "",
           with_line(pub, 0, "comment: missing the untrusted prefix"),
           with_line(pub, 1, "not base64!"),
           with_line(pub, 1, b64(std::string(41, 'k'))),  // one byte short
           with_line(pub, 1, not_ed),
           pub + "extra line\n",
       }) {
    EXPECT_FALSE(parse_public_key(bad).ok()) << bad;
  }
  EXPECT_FALSE(parse_public_key_base64(pub).ok()) << "the file text itself is not base64";
  // The outer base64 is strict: even one trailing space is refused.
  EXPECT_FALSE(parse_public_key_base64(b64(pub) + " ").ok());

  // The signature line decodes to 74 bytes, 2 + 8 + 64, and the global signature to 64. So 73 and
  // 63 are one byte short, while "Zz" with 72 more has the right length and an unknown algorithm.
  // In the last row rfind starts before the final newline and finds the one ending the third line,
  // which cuts off the fourth.
  for (const auto& bad : std::vector<std::string>{
           "", with_line(sig, 0, "signature without comment"), with_line(sig, 1, b64(std::string(73, 's'))),
           with_line(sig, 1, b64("Zz" + std::string(72, 's'))), with_line(sig, 2, "comment: no trusted prefix"),
           with_line(sig, 3, b64(std::string(63, 'g'))), with_line(sig, 3, "@@@@"),
           sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1),  // global signature line missing
       }) {
    EXPECT_FALSE(parse_signature(bad).ok()) << bad;
  }
  // Line ends written on another system still parse.
  std::string crlf;
  for (char c : sig) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_TRUE(parse_signature(crlf).ok());
}

TEST(Minisign, VerifiesFilesThroughTheFileSystemSeam) {
  KeyPair kp;
  auto key = *parse_public_key(kp.public_key_file());
  updater_test::TempDir tmp;
  // The extra 17 bytes make the last chunk a partial one.
  const std::string big(3 * 1024 * 1024 + 17, 'z');  // several read chunks
  updater_test::write_file(tmp.path() / "p", big);
  for (bool prehashed : {true, false}) {
    auto sig = *parse_signature(kp.signature_file(big, {.prehashed = prehashed}));
    EXPECT_TRUE(verify_file(key, sig, base::real_fs(), tmp.path() / "p").ok());
    base::FaultyFs faulty(base::real_fs());
    // Prehashed files are read in chunks, so the second read is failed to hit the middle of the
    // file. Legacy ones are loaded by a single read_file, so the first call is failed.
    faulty.fail_nth(prehashed ? base::FsOp::read : base::FsOp::read_file, prehashed ? 2 : 1, 5);
    auto s = verify_file(key, sig, faulty, tmp.path() / "p");
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("cannot read the package"), std::string::npos) << s.error();
  }
  auto legacy = *parse_signature(kp.signature_file(big, {.prehashed = false}));
  // The signature is good, yet the file is refused: a legacy signature needs the whole file in
  // memory, and here the last argument allows only 1024 bytes of it.
  EXPECT_FALSE(verify_file(key, legacy, base::real_fs(), tmp.path() / "p", 1024).ok());
}

}  // namespace

// The minisign verifier. The input is a public-key file, a NUL, a signature file, a NUL
// and the message: both files are read (also as the base64 the settings and the manifest
// carry) and, when both read, checked against the message. Apart from that, the message
// signed here with a key of the harness's own verifies, in both signature forms, and the
// message changed in one byte does not.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "check.h"
#include "config/updater/minisign.h"

namespace {

namespace ms = updater::minisign;

struct HarnessKey {
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};
  ms::PublicKey key;
  HarnessKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
    key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    std::copy(pk.begin(), pk.end(), key.key.begin());
  }
  ms::Signature sign(std::span<const std::uint8_t> message, bool prehashed) const {
    ms::Signature sig;
    sig.prehashed = prehashed;
    sig.key_id = key.key_id;
    sig.trusted_comment = "timestamp:1700000000";
    std::array<unsigned char, 64> hash{};
    const unsigned char* m = message.data();
    std::size_t n = message.size();
    if (prehashed) {
      crypto_generichash(hash.data(), hash.size(), m, n, nullptr, 0);
      m = hash.data();
      n = hash.size();
    }
    crypto_sign_detached(sig.signature.data(), nullptr, m, n, sk.data());
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global += sig.trusted_comment;
    crypto_sign_detached(sig.global_signature.data(), nullptr, reinterpret_cast<const unsigned char*>(global.data()),
                         global.size(), sk.data());
    return sig;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const HarnessKey harness;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first = input.find('\0');
  const auto second = first == std::string_view::npos ? first : input.find('\0', first + 1);
  const std::string_view key_text = input.substr(0, first);
  const std::string_view sig_text =
      first == std::string_view::npos ? std::string_view() : input.substr(first + 1, second - first - 1);
  const std::string_view message_text =
      second == std::string_view::npos ? std::string_view() : input.substr(second + 1);
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(message_text.data()),
                                              message_text.size());

  auto key = ms::parse_public_key(key_text);
  (void)ms::parse_public_key_base64(key_text);
  auto sig = ms::parse_signature(sig_text);
  (void)ms::parse_signature_base64(sig_text);
  if (key.ok() && sig.ok()) (void)ms::verify(*key, *sig, message);
  if (key.ok()) (void)ms::key_id_text(key->key_id);

  for (const bool prehashed : {false, true}) {
    const ms::Signature good = harness.sign(message, prehashed);
    FUZZ_CHECK(ms::verify(harness.key, good, message).ok());
    if (!message.empty()) {
      std::string changed(message_text);
      changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
      FUZZ_CHECK(!ms::verify(harness.key, good,
                             std::span(reinterpret_cast<const std::uint8_t*>(changed.data()), changed.size()))
                      .ok());
    }
    if (sig.ok()) {
      // The trusted comment is covered too.
      ms::Signature other = good;
      other.trusted_comment = sig->trusted_comment;
      FUZZ_CHECK(ms::verify(harness.key, other, message).ok() == (other.trusted_comment == good.trusted_comment));
    }
  }
  return 0;
}

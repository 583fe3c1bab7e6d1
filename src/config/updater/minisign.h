// minisign signatures checked with libsodium (Ed25519, and BLAKE2b-512 for prehashed files).
//
// A public-key file is two lines: "untrusted comment: ..." and the base64 of "Ed", an 8-byte
// key id and the 32-byte key. A signature file is four lines: "untrusted comment: ...", the
// base64 of the algorithm ("Ed" signs the bytes themselves, "ED" their BLAKE2b-512 hash), the
// key id and the 64-byte signature, "trusted comment: <text>", and the base64 of the global
// signature over the signature followed by the trusted comment's text. The update settings
// and the release manifest carry each file as base64 of its whole text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"

namespace updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the bytes
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hex digits of the little-endian number.
std::string key_id_text(const KeyId& id);

base::Result<PublicKey> parse_public_key(std::string_view file_text);
// The base64 of a whole public-key file, as the update settings hold it.
base::Result<PublicKey> parse_public_key_base64(std::string_view base64_text);

base::Result<Signature> parse_signature(std::string_view file_text);
// The base64 of a whole signature file, as the release manifest holds it.
base::Result<Signature> parse_signature_base64(std::string_view base64_text);

// Checks the key id, the signature over `message` and the global signature over the
// trusted comment. Any failure is an error; nothing partial counts as verified.
base::Status verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> message);

// The same over a file's bytes. Prehashed signatures stream the file; the others read it
// whole, refusing files over `max_whole_bytes`.
base::Status verify_file(const PublicKey& key, const Signature& sig, base::FileSystem& fs,
                         const std::filesystem::path& path, std::uint64_t max_whole_bytes = 512ull * 1024 * 1024);

}  // namespace updater::minisign

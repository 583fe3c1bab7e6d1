/*
 * Reads minisign keys and signatures from text and checks data against them. The parsers split the
 * text into lines, decode the base64 and cut fixed-size fields out of the bytes after checking the
 * total length. Both verify functions start libsodium, compare key ids, then pass either the
 * message itself or its hash to check_signatures, which needs two signatures to hold: one over the
 * data and one over the trusted comment.
 */
#include "config/updater/minisign.h"

#include <fcntl.h>
#include <sodium.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/base64.h"

namespace updater::minisign {
namespace {

// The space at the end belongs to both prefixes. What follows it in the trusted line is signed
// text, so a shift of one character would make the global signature fail.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

base::Status ensure_sodium() {
  // sodium_init is safe to call from several threads and more than once.
  if (sodium_init() < 0) return base::err("the signature library could not start");
  return {};
}

// Lines without their "\n" (and a "\r" before it); a final line end is optional, and blank
// lines after the last one are ignored.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Copies exactly N bytes and checks no bounds: the caller must already know that `bytes` holds at
// least offset + N.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::string& bytes, std::size_t offset) {
  std::memcpy(out.data(), bytes.data() + offset, N);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::uint64_t n = 0;
  // Walks from the last byte to the first, so id[0] ends up lowest: the bytes 01 02 followed by
  // six zeros print as 0000000000000201. The buffer holds those 16 digits and the terminator.
  for (std::size_t i = id.size(); i-- > 0;) n = (n << 8) | id[i];
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIX64, n);
  return buf;
}

base::Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 2 || !starts_with(lines[0], kUntrusted))
    return base::err("public key: expected an untrusted comment line and a key line");
  auto raw = base::base64_decode(lines[1]);
  if (!raw) return base::err("public key: the key line is not valid base64");
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the offsets
  // 2 and 10 below. The exact size check is what makes those copies stay in range.
  if (raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return base::err("public key: not an Ed25519 minisign key");
  PublicKey key;
  copy_into(key.key_id, *raw, 2);
  copy_into(key.key, *raw, 10);
  return key;
}

base::Result<PublicKey> parse_public_key_base64(std::string_view base64_text) {
  auto text = base::base64_decode(base64_text);
  if (!text) return base::err("public key: the setting is not valid base64");
  return parse_public_key(*text);
}

base::Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
    return base::err("signature: expected untrusted comment, signature, trusted comment and global signature lines");
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  auto raw = base::base64_decode(lines[1]);
  if (!raw || raw->size() != 74) return base::err("signature: the signature line is malformed");
  Signature sig;
  // The two algorithm marks differ only in the case of the second letter, so the comparison must
  // stay case-sensitive.
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return base::err("signature: unknown signature algorithm");
  }
  copy_into(sig.key_id, *raw, 2);
  copy_into(sig.signature, *raw, 10);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base::base64_decode(lines[3]);
  if (!global || global->size() != 64) return base::err("signature: the global signature line is malformed");
  copy_into(sig.global_signature, *global, 0);
  return sig;
}

base::Result<Signature> parse_signature_base64(std::string_view base64_text) {
  auto text = base::base64_decode(base64_text);
  if (!text) return base::err("signature: not valid base64");
  return parse_signature(*text);
}

namespace {

// Compares the key ids only; the comment is covered in check_signatures. A differing id gets a
// message naming both keys, which says more than a failed signature would. A matching id proves
// nothing by itself.
base::Status check_key_and_comment(const PublicKey& key, const Signature& sig) {
  if (sig.key_id != key.key_id)
    return base::err("signature: made with key " + key_id_text(sig.key_id) + ", expected key " +
                     key_id_text(key.key_id));
  return {};
}

// `message` is what was signed: the data itself, or its 64-byte hash when the signature is
// prehashed. The caller makes that choice.
base::Status check_signatures(const PublicKey& key, const Signature& sig, const std::uint8_t* message,
                              std::size_t length) {
  if (crypto_sign_verify_detached(sig.signature.data(), message, length, key.key.data()) != 0)
    return base::err("signature: the package does not match its signature");
  // The order is fixed: the 64 signature bytes, then the comment. A 10-byte comment gives 74
  // signed bytes. This ties the comment to this one signature, so it cannot be moved to another.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return base::err("signature: the trusted comment does not match its signature");
  return {};
}

}  // namespace

base::Status verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> message) {
  if (auto s = ensure_sodium(); !s) return s;
  if (auto s = check_key_and_comment(key, sig); !s) return s;
  if (!sig.prehashed) return check_signatures(key, sig, message.data(), message.size());
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
  return check_signatures(key, sig, hash.data(), hash.size());
}

base::Status verify_file(const PublicKey& key, const Signature& sig, base::FileSystem& fs,
                         const std::filesystem::path& path, std::uint64_t max_whole_bytes) {
  if (auto s = ensure_sodium(); !s) return s;
  if (auto s = check_key_and_comment(key, sig); !s) return s;
  // Ed25519 here needs the whole message in one buffer, hence the size limit, which applies to
  // this branch only.
  if (!sig.prehashed) {
    auto bytes = fs.read_file(path, max_whole_bytes);
    if (!bytes) return base::err("signature: cannot read the package: " + bytes.error().text());
    return check_signatures(key, sig, reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  }
  auto fd = fs.open(path, O_RDONLY);
  if (!fd) return base::err("signature: cannot read the package: " + fd.error().text());
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  base::Status status;
  // Reads pieces of up to 1 MiB until an empty one marks the end. A read error is kept in `status`
  // instead of returned at once, so that the descriptor is closed on both ways out.
  for (;;) {
    auto chunk = fs.read(*fd, 1 << 20);
    if (!chunk) {
      status = base::err("signature: cannot read the package: " + chunk.error().text());
      break;
    }
    if (chunk->empty()) break;
    crypto_generichash_update(&state, reinterpret_cast<const std::uint8_t*>(chunk->data()), chunk->size());
  }
  (void)fs.close(*fd);
  // A failed read has to leave here, before the hash of only part of the file is finished and
  // compared.
  if (!status) return status;
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return check_signatures(key, sig, hash.data(), hash.size());
}

}  // namespace updater::minisign

// Test fixtures for the self-update suites: a throwaway minisign key pair made with
// libsodium, signature files over chosen bytes, and gzip tar packages built entry by entry
// (including the hostile entries a real tool would never write).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/updater/minisign.h"

namespace updater_test {

inline std::string b64(std::string_view bytes) {
  // The length libsodium gives includes the terminating null: 3 bytes need 4 characters, so 5 are
  // reserved and the resize below cuts the string back to 4.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

class KeyPair {
 public:
  KeyPair() {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure and a test may make several key pairs.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(pk_.data(), sk_.data());
    // The id is random and not derived from the key, so the two can be mismatched at will through
    // claimed_id.
    randombytes_buf(id_.data(), id_.size());
  }
  const updater::minisign::KeyId& key_id() const { return id_; }

  std::string public_key_file() const {
    std::string line = "Ed" + bytes(id_) + bytes(pk_);
    return "untrusted comment: minisign public key " + updater::minisign::key_id_text(id_) + "\n" + b64(line) + "\n";
  }
  // The whole two-line file is encoded again, so the key bytes end up in base64 twice.
  std::string public_key_setting() const { return b64(public_key_file()); }

  struct SignOptions {
    bool prehashed = true;
    std::string trusted_comment = "timestamp:1700000000\tfile:tamblor.tar.gz\thashed";
    // Not owned: it must stay alive through the signature_file call. Null means this pair's own
    // id. Only the id bytes in the file change; the signature is still made with this pair's
    // secret key.
    const updater::minisign::KeyId* claimed_id = nullptr;  // a different key id in the file
  };
  std::string signature_file(std::string_view message, const SignOptions& o) const {
    // Declared outside the branch because m may point into it until the signing below.
    std::array<unsigned char, 64> hash{};
    const unsigned char* m = reinterpret_cast<const unsigned char*>(message.data());
    std::size_t mlen = message.size();
    if (o.prehashed) {
      // In this mode the signature covers the 64-byte unkeyed hash of the message, not the message
      // itself.
      crypto_generichash(hash.data(), hash.size(), m, mlen, nullptr, 0);
      m = hash.data();
      mlen = hash.size();
    }
    std::array<unsigned char, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, m, mlen, sk_.data());
    // The second signature covers the 64 raw signature bytes followed by the comment text, without
    // the "trusted comment: " label. Changing either the first signature or the comment therefore
    // breaks it.
    std::string global_msg = bytes(sig) + o.trusted_comment;
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                         global_msg.size(), sk_.data());
    // The two letters tell the reader which form was signed: "ED" for the hash, "Ed" for the
    // message as it is. They have to agree with the branch above.
    std::string line = std::string(o.prehashed ? "ED" : "Ed") + bytes(o.claimed_id ? *o.claimed_id : id_) + bytes(sig);
    return "untrusted comment: signature from minisign secret key\n" + b64(line) +
           "\ntrusted comment: " + o.trusted_comment + "\n" + b64(bytes(global)) + "\n";
  }
  std::string signature_file(std::string_view message) const { return signature_file(message, SignOptions{}); }
  // As the release manifest carries it.
  std::string signature_setting(std::string_view message) const { return b64(signature_file(message)); }

 private:
  template <std::size_t N>
  static std::string bytes(const std::array<std::uint8_t, N>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), N);
  }
  std::array<std::uint8_t, 32> pk_{};
  std::array<std::uint8_t, 64> sk_{};
  updater::minisign::KeyId id_{};
};

// One archive entry as written.
struct Entry {
  std::string path;
  mode_t type = AE_IFREG;
  std::string data;  // regular files
  std::string link;  // symbolic links: the target; hard links: the earlier entry
  bool hardlink = false;
  mode_t perm = 0644;
};

inline Entry file(std::string path, std::string data, mode_t perm = 0644) {
  return Entry{std::move(path), AE_IFREG, std::move(data), "", false, perm};
}
inline Entry dir(std::string path) { return Entry{std::move(path), AE_IFDIR, "", "", false, 0755}; }
inline Entry link_entry(std::string path, std::string to) {
  return Entry{std::move(path), AE_IFLNK, "", std::move(to), false, 0777};
}

// A pax tar archive of the entries, gzip-compressed unless `gzip` is false.
inline std::string make_package(const std::vector<Entry>& entries, bool gzip = true) {
  struct archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The memory writer cannot grow this buffer, so the finished archive has to fit. The size
  // depends on the number of entries, not on their data: 10 entries give 8388608 + 40960 = 8429568
  // bytes.
  std::vector<char> buf(8 * 1024 * 1024 + entries.size() * 4096);
  std::size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.link.c_str());
    // A hard link keeps the regular file type; setting the link target is what makes it one.
    if (e.hardlink) archive_entry_set_hardlink(ae, e.link.c_str());
    if (e.type == AE_IFCHR || e.type == AE_IFBLK) archive_entry_set_rdev(ae, 0x0105);
    // The header goes out before the data, so the size has to be set by now. Links, folders and
    // devices announce 0.
    archive_entry_set_size(ae, e.type == AE_IFREG && !e.hardlink ? static_cast<la_int64_t>(e.data.size()) : 0);
    archive_write_header(a, ae);
    if (e.type == AE_IFREG && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  // Closing writes the end of the archive and flushes the compressor, so `used` is final only
  // after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string, and path_ is taken from it
    // only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamblor-updater-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the same folder a second time, possibly while the other object still uses
  // it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Creates missing parent folders and replaces earlier content. The stream closes on return, so a
// read that follows sees the bytes.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every entry below `root` by relative path: "d" for folders, "l:<target>" for links and
// "f<mode>:<bytes>" for files, so one comparison covers contents, links and modes.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  // The map sorts by path, so two snapshots compare equal whatever order the folders were listed
  // in.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).string();
    // Looks at the link itself, not at its target; otherwise a link to a folder would be recorded
    // as "d". The iterator does not descend into linked folders by default either.
    auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "d";
    } else {
      // The mode is printed in decimal: a file with mode 0644 holding "hi" becomes "f420:hi", and
      // with 0755 it becomes "f493:hi".
      out[rel] = "f" + std::to_string(static_cast<unsigned>(st.permissions()) & 0777) + ":" + read_file(it->path());
    }
  }
  return out;
}

// Names in `dir`, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the sort is what lets a test compare with a fixed
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace updater_test

// The embedded web bundle: every file compressed as one Brotli stream, keyed by its absolute
// path and found through a perfect-hash index. A map is static read-only data generated into
// the executable by the build; nothing here copies or decompresses it until a file is asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/assets/perfect_hash.h"

namespace config {

struct AssetEntry {
  std::string_view path;               // "/" + path inside the bundle folder, case as on disk
  std::span<const std::uint8_t> data;  // the whole file as one Brotli stream
  std::uint32_t plain_size = 0;        // size of the decoded file, used to size the buffer once
};

struct SourceHash {
  enum class Kind { Script };
  Kind kind = Kind::Script;
  std::string_view text;  // "'sha256-<base64>'", ready to stand in a content security policy
};

struct PageHashes {
  std::string_view page;
  std::span<const SourceHash> hashes;
};

struct AssetMap {
  std::span<const AssetEntry> entries;  // in slot order of the index
  std::uint64_t hash_key = 0;
  std::span<const Displacement> displacements;
  std::span<const SourceHash> script_hashes;  // one per ".js" file
  std::span<const PageHashes> page_hashes;    // empty: no page carries hashes of its own

  // The entry stored under exactly this path (bytes compared), or null. One hash, one compare.
  const AssetEntry* find(std::string_view path) const;

  // The plain bytes of the file at this path; nothing when there is no such file or when its
  // data does not decode. Decodes afresh on every call.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

  // All script hashes, then the page's own hashes if it has any.
  std::vector<SourceHash> csp_hashes(std::string_view page) const;
};

// Decodes one complete Brotli stream; nothing when the data is not exactly one valid stream.
// `size_hint` is the expected plain size (0 when unknown).
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> data, std::size_t size_hint = 0);

}  // namespace config

/*
 * Finds bundle files by path and decompresses them on demand. A lookup hashes the path, picks a
 * displacement, computes a slot and compares the entry stored there; `get` then passes that
 * entry's data to the Brotli decoder. The map is only read, and each call builds its own result.
 */
#include "config/assets/asset_map.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace config {

const AssetEntry* AssetMap::find(std::string_view path) const {
  // Both sizes serve as divisors below, so an empty table has to be answered before any modulo is
  // taken.
  if (displacements.empty() || entries.empty()) return nullptr;
  const perfect_hash::KeyHashes h = perfect_hash::key_hashes(hash_key, path);
  const Displacement d = displacements[h.g % displacements.size()];
  const std::uint32_t s = perfect_hash::slot(d, h.f1, h.f2, static_cast<std::uint32_t>(entries.size()));
  const AssetEntry& entry = entries[s];
  // The index gives a slot for unknown paths too, so only this comparison tells a stored path from
  // one that merely lands on the same slot.
  return entry.path == path ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetMap::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  return brotli_decode(entry->data, entry->plain_size);
}

std::vector<SourceHash> AssetMap::csp_hashes(std::string_view page) const {
  std::vector<SourceHash> out(script_hashes.begin(), script_hashes.end());
  for (const PageHashes& p : page_hashes) {
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> data, std::size_t size_hint) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  // Decode straight into the result; the hint makes this one allocation for a sound entry.
  std::vector<std::uint8_t> out(size_hint > 0 ? size_hint : std::max<std::size_t>(data.size() * 4, 4096));
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  std::size_t produced = 0;
  for (;;) {
    // The first size is never zero, so doubling always makes room: 100 bytes without a hint start
    // at 4096, then 8192.
    if (produced == out.size()) out.resize(out.size() * 2);
    std::size_t available_out = out.size() - produced;
    // Resizing may move the buffer, so the write pointer is rebuilt from the count on each turn.
    std::uint8_t* next_out = out.data() + produced;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    produced = static_cast<std::size_t>(next_out - out.data());
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not what the build wrote.
      if (available_in != 0) return std::nullopt;
      out.resize(produced);
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or input that ends before the stream does
  }
}

}  // namespace config

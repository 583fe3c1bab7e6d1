// The manifest descriptor, as the stage command's argument and as "manifest-descriptor.json".
// The whole input is one JSON text. A descriptor that decodes takes exactly the object's
// `size` and `sha256`; written in the file's encoding it decodes back to itself, and its
// two-element array form decodes the same. An array of another length, and any value that is
// neither an object nor an array, is refused with the descriptor's expectation text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "check.h"
#include "startup/records.h"

namespace {

using base::json::Json;
using desktop_migration::decode_manifest_descriptor;
using desktop_migration::ManifestDescriptor;

bool same(const ManifestDescriptor& a, const ManifestDescriptor& b) { return a.size == b.size && a.sha256 == b.sha256; }

bool mentions(const std::string& reason, std::string_view text) { return reason.find(text) != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = base::json::parse(text);
  if (!parsed) return 0;
  const Json& v = *parsed;
  auto d = decode_manifest_descriptor(v);
  if (!d) {
    if (v.is_array() && v.size() < 2) FUZZ_CHECK(mentions(d.error(), "struct ManifestDescriptor with 2 elements"));
    if (!v.is_array() && !v.is_object()) FUZZ_CHECK(mentions(d.error(), "expected struct ManifestDescriptor"));
    return 0;
  }
  FUZZ_CHECK(v.is_object() || (v.is_array() && v.size() == 2));
  if (v.is_object()) {
    // The two members are the descriptor; every other member is ignored.
    FUZZ_CHECK(v.at("size").is_number_integer() && v.at("size").get<std::uint64_t>() == d->size);
    FUZZ_CHECK(v.at("sha256").is_string() && v.at("sha256").get_ref<const std::string&>() == d->sha256);
  }
  // The file's encoding: `size`, then `sha256`, compact.
  Json encoded = Json::object();
  encoded["size"] = d->size;
  encoded["sha256"] = d->sha256;
  const std::string written = base::json::compact(encoded);
  FUZZ_CHECK(written.rfind("{\"size\":" + std::to_string(d->size) + ",\"sha256\":", 0) == 0);
  auto reread = base::json::parse(written);
  FUZZ_CHECK(reread.ok());
  auto again = decode_manifest_descriptor(*reread);
  FUZZ_CHECK(again.ok() && same(*again, *d));
  auto short_form = decode_manifest_descriptor(Json::array({d->size, d->sha256}));
  FUZZ_CHECK(short_form.ok() && same(*short_form, *d));
  // One element more or less is refused.
  FUZZ_CHECK(!decode_manifest_descriptor(Json::array({d->size})).ok());
  FUZZ_CHECK(!decode_manifest_descriptor(Json::array({d->size, d->sha256, d->sha256})).ok());
  return 0;
}

// The run record "pending.json" by the reader that the commands and the start-up plan share.
// A record that reads is written back in the file's form and reads as the same record, whose
// text is then stable; what reads is never nested past the readers' depth, and a text that
// parses only with one level more is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "check.h"
#include "startup/record_rules.h"

namespace {

using base::json::Json;
using desktop_migration::Pending;

bool same(const Pending& a, const Pending& b) {
  return a.run_id == b.run_id && a.owner_id == b.owner_id && a.source_origin == b.source_origin &&
         a.local_session == b.local_session && a.phase == b.phase && a.imported_boot_id == b.imported_boot_id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dm = desktop_migration;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = dm::parse_pending(text);
  base::json::ParseOptions wider;
  wider.reject_duplicate_keys = true;
  wider.max_depth = base::json::MAX_DEPTH;
  static_assert(base::json::MAX_DEPTH > dm::MAX_JSON_DEPTH);
  if (auto tree = base::json::parse(text, wider); tree && dm::json_depth(*tree) > dm::MAX_JSON_DEPTH)
    FUZZ_CHECK(!record.ok());
  if (!record) return 0;
  const Json written = dm::pending_json(*record);
  FUZZ_CHECK(dm::json_depth(written) <= dm::MAX_JSON_DEPTH);
  FUZZ_CHECK(written.size() == 6);
  const std::string file = base::json::compact(written);
  auto reread = dm::parse_pending(file);
  FUZZ_CHECK(reread.ok() && same(*reread, *record));
  FUZZ_CHECK(base::json::compact(dm::pending_json(*reread)) == file);
  return 0;
}

// The calendar import's parameters on any bytes: read as JSON, decoded in the object or the
// array form, then run as an import over a small in-memory store at a fixed time. Whatever
// the dates and the number of days, the import answers a result or one non-empty error text,
// and a result writes out as valid JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/time.h"
#include "check.h"
#include "integrations/apple/calendar.h"
#include "integrations/apple/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = base::json::parse(text);
  if (!json) return 0;
  auto params = apple_calendar::decode_import_params(*json);
  if (!params) return 0;

  static const base::ManualClock clock(*base::parse_rfc3339("2026-12-15T00:00:00Z"));
  apple_calendar::MemoryCalendarStore store;
  const auto t = *base::parse_rfc3339("2026-12-20T00:00:00Z");
  store.data = {{{"c", "Cal", std::nullopt, true}, {{"e", "Event", {}, {}, t, t + std::chrono::hours(1), false, {}}}}};
  auto result = apple_calendar::import_apple_calendar_sync(*params, store, clock);
  if (!result) {
    FUZZ_CHECK(!result.error().empty());
    return 0;
  }
  FUZZ_CHECK(result->calendars.size() == 1);
  FUZZ_CHECK(result->events.size() <= 1);
  auto written = base::json::parse(base::json::compact(apple_calendar::to_json(*result)));
  FUZZ_CHECK(written.ok());
  return 0;
}

// One calendar file of any bytes, read as the calendar store reads the user's files: its
// calendars listed, then their events over a year, with limits small enough that every input
// ends quickly. Whatever the file holds, each step answers a result or one non-empty error
// text, every event ends no earlier than it starts and lies in the range, and texts are valid
// to write out as JSON.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/time.h"
#include "check.h"
#include "integrations/apple/calendar_files.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One folder for the run, removed when it ends.
  static const struct Folder {
    fs::path path = fs::temp_directory_path() / ("tamblor-fuzz-calendar-" + std::to_string(getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } folder;
  const fs::path& root = folder.path;
  {
    std::ofstream out(root / "fuzz.ics", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  apple_calendar::FileStoreLimits limits;
  limits.max_file_bytes = 1 << 20;
  limits.max_occurrences_per_series = 2000;
  limits.max_steps_per_series = 20000;
  limits.max_event_bytes = 8 << 20;
  std::ostringstream notes;
  apple_calendar::FileCalendarStore store(root, limits, &notes);
  auto calendars = store.calendars();
  if (!calendars) {
    FUZZ_CHECK(!calendars.error().empty());
    return 0;
  }
  const auto from = *base::parse_rfc3339("2026-01-01T00:00:00Z");
  const auto to = *base::parse_rfc3339("2027-01-01T00:00:00Z");
  for (const auto& calendar : *calendars) {
    auto events = store.events(calendar.id, from, to);
    if (!events) {
      FUZZ_CHECK(!events.error().empty());
      continue;
    }
    for (const auto& e : *events) {
      FUZZ_CHECK(e.end >= e.start);
      FUZZ_CHECK(e.end >= from && e.start < to);
      base::json::Json text = e.title;
      (void)text.dump(-1, ' ', false, base::json::Json::error_handler_t::replace);
    }
  }
  return 0;
}

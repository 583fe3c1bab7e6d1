// What the calendar tests share: instants from text, the local time zone set for a test, and
// calendar files written into a test's folder.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/time.h"
#include "integrations/apple/calendar.h"

namespace calendar_test {

inline apple_calendar::SystemTime at(const char* rfc3339) { return *base::parse_rfc3339(rfc3339); }

inline std::string utc_text(apple_calendar::SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The machine's time zone (TZ) for as long as the object lives.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* tz = getenv("TZ")) {
      had_ = true;
      saved_ = tz;
    }
    setenv("TZ", zone, 1);
    tzset();
  }
  ~LocalZone() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

inline void write_calendar(const std::filesystem::path& p, const std::vector<std::string>& components,
                           const std::string& name = "") {
  std::ofstream out(p, std::ios::binary);
  out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Tamblor tests//EN\r\n";
  if (!name.empty()) out << "X-WR-CALNAME:" << name << "\r\n";
  for (const auto& c : components) out << c;
  out << "END:VCALENDAR\r\n";
}

inline std::string vevent(const std::string& lines) { return "BEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\n"; }

}  // namespace calendar_test

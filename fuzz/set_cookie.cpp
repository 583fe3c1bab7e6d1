// One Set-Cookie value. Besides crashes: the name is never empty, no part of the record
// holds the ";" that separates attributes, and a cookie date read from the value reads the
// same again when written in the date form servers send.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "bridge/set_cookie.h"
#include "check.h"

namespace {

bool has_semicolon(const std::string& s) { return s.find(';') != std::string::npos; }

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds(unix_seconds)};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  static constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char out[64];
  std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT", WEEKDAYS[weekday{day}.c_encoding()],
                static_cast<unsigned>(ymd.day()), MONTHS[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  if (auto cookie = desktop_cookies::parse_set_cookie(value)) {
    FUZZ_CHECK(!cookie->name.empty());
    FUZZ_CHECK(!has_semicolon(cookie->name) && !has_semicolon(cookie->value));
    FUZZ_CHECK(!cookie->domain || (!cookie->domain->empty() && !has_semicolon(*cookie->domain)));
    FUZZ_CHECK(!cookie->path || (!cookie->path->empty() && !has_semicolon(*cookie->path)));
  }
  if (auto t = desktop_cookies::parse_cookie_date(value)) {
    FUZZ_CHECK(desktop_cookies::parse_cookie_date(http_date(*t)) == t);
  }
  return 0;
}

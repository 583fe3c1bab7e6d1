// Diagnostics: the boot hooks (switched off in this build: their records are built and
// dropped), and the session-cookie report that never carries the cookie's value.
#include <cstdio>

#include "config/build_settings.h"
#include "shell/desktop.h"

namespace desktop_boot_diagnostics {

void bootstrap(std::string_view stage) {
  if (stage != "bootstrap-started" && stage != "bootstrap-succeeded" && stage != "bootstrap-failed") return;
  base::json::Json record = base::json::Json::object();
  record["stage"] = std::string(stage);
  (void)record;
}

void page_load(fw::App&, fw::PageLoadStage stage) {
  base::json::Json record = base::json::Json::object();
  record["stage"] = stage == fw::PageLoadStage::Started ? "page-load-started" : "page-load-finished";
  (void)record;
}

}  // namespace desktop_boot_diagnostics

namespace desktop {

// One leading dot is dropped before the comparison, so ".host" and "host" are treated alike, while
// a subdomain still fails the exact match. The empty check comes first because front() needs at
// least one character.
bool is_tamblor_session_cookie(const fw::Cookie& cookie) {
  if (cookie.domain.empty()) return false;
  std::string_view domain = cookie.domain;
  if (domain.front() == '.') domain.remove_prefix(1);
  if (domain != config::SERVICE_COOKIE_DOMAIN) return false;
  return cookie.name == "better-auth.session_token" || cookie.name == "__Secure-better-auth.session_token";
}

// Splits the time into whole days and seconds of the day, turns the days into a calendar date, and
// prints the hour without padding: 0 gives "1970-01-01 0:00:00.0 +00:00:00".
std::string cookie_expiry_text(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / 86400;
  std::int64_t secs = unix_seconds % 86400;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1 the
  // pair (0, -1) becomes day -1, second 86399, which prints as 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  // Days are counted from 1 March, which puts a leap day last in the year. For 1 January 1970 this
  // is 306, giving mp 10, day 1, month 1.
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February still belong to the year that began the March before, so 1969 becomes
  // 1970 in that example.
  if (month <= 2) ++year;
  char y[32];
  if (year < 0) {
    std::snprintf(y, sizeof y, "-%04lld", static_cast<long long>(-year));
  } else if (year > 9999) {
    std::snprintf(y, sizeof y, "+%lld", static_cast<long long>(year));
  } else {
    std::snprintf(y, sizeof y, "%04lld", static_cast<long long>(year));
  }
  char out[96];
  std::snprintf(out, sizeof out, "%s-%02lld-%02lld %lld:%02lld:%02lld.0 +00:00:00", y, static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return out;
}

}  // namespace desktop

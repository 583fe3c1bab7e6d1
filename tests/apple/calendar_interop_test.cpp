// Calendars as other programs write them: time zones in the forms that calendar programs and
// zone generators use, and repeat rules in other calendar scales than the Gregorian one (RFC
// 7529), read by the file store with the machine in UTC and in New York. The
// instants expected of the zones are ICU's, from its own zone database: a reader independent
// of libical, which the store reads the files' zones with. The dates of the other scales were
// read from ICU's calendars and checked against readers that share no code with the store's
// walk nor with libical: a lunisolar almanac library and a Hebrew calendar library of the
// registries, and a walk of our own over node's ICU.
#include <gtest/gtest.h>
#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/tzrule.h>
#include <unicode/tztrans.h>
#include <unicode/vtzone.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apple/calendar_support.h"
#include "base/temp_dir.h"
#include "integrations/apple/calendar_files.h"
#include "support/thread_cpu.h"

namespace {

namespace fs = std::filesystem;
using namespace apple_calendar;
using calendar_test::at;
using calendar_test::utc_text;
using calendar_test::vevent;
using calendar_test::write_calendar;

// ---- ICU's reading of a zone

std::unique_ptr<icu::BasicTimeZone> icu_zone(const char* id) {
  std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
  auto* basic = dynamic_cast<icu::BasicTimeZone*>(tz.get());
  if (!basic) return nullptr;
  tz.release();
  return std::unique_ptr<icu::BasicTimeZone>(basic);
}

// Seconds since 1970 of a wall-clock time read as UTC.
std::int64_t wall(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}}.time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + s;
}

std::string ical_time(std::int64_t w) {
  const std::time_t t = static_cast<std::time_t>(w);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// The instant of a wall-clock time of the zone (the earlier where the clock goes back over it).
std::int64_t icu_instant(const icu::BasicTimeZone& zone, std::int64_t w) {
  int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  zone.getOffsetFromLocal(static_cast<UDate>(w) * 1000.0, UCAL_TZ_LOCAL_FORMER, UCAL_TZ_LOCAL_FORMER, raw, dst, status);
  EXPECT_TRUE(U_SUCCESS(status));
  return w - (raw + dst) / 1000;
}

std::string offset_text(std::int32_t ms) {
  const int s = ms / 1000, a = std::abs(s);
  char text[16];
  if (a % 60)
    std::snprintf(text, sizeof text, "%c%02d%02d%02d", s < 0 ? '-' : '+', a / 3600, a / 60 % 60, a % 60);
  else
    std::snprintf(text, sizeof text, "%c%02d%02d", s < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return text;
}

// ---- zones as programs write them

std::string observance(const char* kind, const std::string& start, const std::string& rule, const std::string& from,
                       const std::string& to) {
  std::string o = std::string("BEGIN:") + kind + "\r\nDTSTART:" + start + "\r\n";
  if (!rule.empty()) o += "RRULE:" + rule + "\r\n";
  return o + "TZOFFSETFROM:" + from + "\r\nTZOFFSETTO:" + to + "\r\nEND:" + kind + "\r\n";
}

std::string vtimezone(const std::string& tzid, const std::vector<std::string>& observances) {
  std::string z = "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\n";
  for (const auto& o : observances) z += o;
  return z + "END:VTIMEZONE\r\n";
}

// A zone's two yearly rules, their observances starting in `year`: Outlook and Exchange write
// every zone so, from 1601 and under Windows names; other programs from 1970.
struct Rules {
  const char* standard_start;  // MMDDTHHMMSS
  const char* standard_rule;
  const char* daylight_start;
  const char* daylight_rule;
  const char* standard;  // offsets
  const char* daylight;
};
constexpr Rules BERLIN{"1028T030000", "FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10",
                       "0325T020000", "FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3",
                       "+0100",       "+0200"};
constexpr Rules NEW_YORK{"1104T020000", "FREQ=YEARLY;BYDAY=1SU;BYMONTH=11",
                         "0311T020000", "FREQ=YEARLY;BYDAY=2SU;BYMONTH=3",
                         "-0500",       "-0400"};
constexpr Rules SYDNEY{"0401T030000", "FREQ=YEARLY;BYDAY=1SU;BYMONTH=4",
                       "1007T020000", "FREQ=YEARLY;BYDAY=1SU;BYMONTH=10",
                       "+1000",       "+1100"};

std::string rules_zone(const std::string& tzid, int year, const Rules& r) {
  const std::string y = std::to_string(year);
  const std::string padded = std::string(4 - std::min<std::size_t>(4, y.size()), '0') + y;
  return vtimezone(tzid, {observance("STANDARD", padded + r.standard_start, r.standard_rule, r.daylight, r.standard),
                          observance("DAYLIGHT", padded + r.daylight_start, r.daylight_rule, r.standard, r.daylight)});
}

// ICU's own writer of zones: the whole history, an observance for each stretch of it, then the
// yearly rules in force.
std::string icu_written_zone(const char* id, const std::string& tzid) {
  std::unique_ptr<icu::VTimeZone> vz(icu::VTimeZone::createVTimeZoneByID(icu::UnicodeString::fromUTF8(id)));
  icu::UnicodeString text;
  UErrorCode status = U_ZERO_ERROR;
  vz->write(text, status);
  EXPECT_TRUE(U_SUCCESS(status));
  std::string out;
  text.toUTF8String(out);
  const std::string was = std::string("TZID:") + id;
  out.replace(out.find(was), was.size(), "TZID:" + tzid);
  return out;
}

// One observance for each change of the zone's offset from 1800 until `until`, as generators
// that carry a zone's whole history write it.
std::vector<std::string> change_observances(const icu::BasicTimeZone& zone, std::int64_t until) {
  std::vector<std::string> out;
  icu::TimeZoneTransition t;
  UDate when = static_cast<UDate>(wall(1800, 1, 1)) * 1000.0;
  while (zone.getNextTransition(when, false, t) && t.getTime() < static_cast<UDate>(until) * 1000.0) {
    when = t.getTime();
    const std::int32_t from = t.getFrom()->getRawOffset() + t.getFrom()->getDSTSavings();
    const std::int32_t to = t.getTo()->getRawOffset() + t.getTo()->getDSTSavings();
    if (from == to) continue;
    const std::int64_t local = static_cast<std::int64_t>(when / 1000.0) + from / 1000;
    out.push_back(observance(t.getTo()->getDSTSavings() ? "DAYLIGHT" : "STANDARD", ical_time(local), "",
                             offset_text(from), offset_text(to)));
  }
  return out;
}

struct Zoned : ::testing::TestWithParam<const char*> {
  base_test::TempDir tmp;
  fs::path root = tmp / "calendars";
  std::ostringstream notes;
  std::optional<calendar_test::LocalZone> zone;

  void SetUp() override {
    zone.emplace(GetParam());
    fs::create_directories(root);
  }
  void TearDown() override { zone.reset(); }
  FileCalendarStore store() { return FileCalendarStore(root, {}, &notes); }
};

INSTANTIATE_TEST_SUITE_P(Machine, Zoned, ::testing::Values("UTC", "America/New_York"),
                         [](const auto& info) { return std::string(info.param) == "UTC" ? "InUtc" : "InNewYork"; });

// A zone of the file, written as a program writes it, read for events at 11:00 on the 10th
// and 23:00 on the 28th of each month and a monthly series at 09:30 on the 15th, year by
// year and over one 30-day range: every instant is ICU's. Before, an observance that began
// before 1678, or after the 64th in the file, lost its rules or was dropped, and every event
// of summer (of winter, south of the equator) was an hour off.
TEST_P(Zoned, ZonesAsProgramsWriteThemGiveTheInstantsOfTheZoneDatabase) {
  const std::int64_t end_2040 = wall(2040, 1, 1);
  auto london = icu_zone("Europe/London"), sydney = icu_zone("Australia/Sydney"),
       new_york = icu_zone("America/New_York");
  ASSERT_TRUE(london && sydney && new_york);
  const std::vector<std::string> london_changes = change_observances(*london, end_2040);
  const std::vector<std::string> new_york_changes = change_observances(*new_york, wall(2024, 11, 4));
  std::vector<std::string> newest_first = london_changes;
  std::reverse(newest_first.begin(), newest_first.end());
  // New York's last changes, ending with its change of November 2024.
  auto last = [&](std::size_t n) {
    return std::vector<std::string>(new_york_changes.end() - static_cast<std::ptrdiff_t>(n), new_york_changes.end());
  };
  ASSERT_GT(london_changes.size(), 200u);

  struct Case {
    std::string name, zone, tzid;
    const char* database;  // ICU's zone of the same offsets
    std::vector<int> years;
  };
  const std::vector<Case> cases = {
      {"Outlook's W. Europe",
       rules_zone("W. Europe Standard Time", 1601, BERLIN),
       "W. Europe Standard Time",
       "Europe/Berlin",
       {2012, 2024, 2026}},
      {"Outlook's Eastern",
       rules_zone("Eastern Standard Time", 1601, NEW_YORK),
       "Eastern Standard Time",
       "America/New_York",
       {2012, 2024, 2026}},
      {"Outlook's AUS Eastern",
       rules_zone("AUS Eastern Standard Time", 1601, SYDNEY),
       "AUS Eastern Standard Time",
       "Australia/Sydney",
       {2012, 2024, 2026}},
      {"1601 rules under an Olson name",
       rules_zone("Europe/Berlin", 1601, BERLIN),
       "Europe/Berlin",
       "Europe/Berlin",
       {2024}},
      {"1601 rules under an Olson name, south",
       rules_zone("Australia/Sydney", 1601, SYDNEY),
       "Australia/Sydney",
       "Australia/Sydney",
       {2024}},
      {"rules from 1677", rules_zone("Custom/Since 1677", 1677, BERLIN), "Custom/Since 1677", "Europe/Berlin", {2024}},
      {"rules from 1678", rules_zone("Custom/Since 1678", 1678, BERLIN), "Custom/Since 1678", "Europe/Berlin", {2024}},
      {"rules from 1970",
       rules_zone("Custom/Since 1970", 1970, SYDNEY),
       "Custom/Since 1970",
       "Australia/Sydney",
       {2024}},
      {"ICU's whole history of London",
       icu_written_zone("Europe/London", "Generated/London"),
       "Generated/London",
       "Europe/London",
       {1975, 1990, 2005, 2024, 2026}},
      {"ICU's whole history of Sydney",
       icu_written_zone("Australia/Sydney", "Generated/Sydney"),
       "Generated/Sydney",
       "Australia/Sydney",
       {1975, 1990, 2005, 2024, 2026}},
      {"ICU's whole history of New York",
       icu_written_zone("America/New_York", "Generated/New York"),
       "Generated/New York",
       "America/New_York",
       {1975, 1990, 2005, 2024, 2026}},
      {"an observance a change of London",
       vtimezone("Changes/London", london_changes),
       "Changes/London",
       "Europe/London",
       {1950, 1975, 1990, 2005, 2024, 2026, 2035}},
      {"the same, newest first",
       vtimezone("Changes/Newest first", newest_first),
       "Changes/Newest first",
       "Europe/London",
       {1975, 2024}},
      {"64 observances", vtimezone("Changes/64", last(64)), "Changes/64", "America/New_York", {2024}},
      {"65 observances", vtimezone("Changes/65", last(65)), "Changes/65", "America/New_York", {2024}},
  };
  for (const Case& c : cases) {
    auto database = icu_zone(c.database);
    ASSERT_TRUE(database);
    std::vector<std::string> parts{c.zone};
    for (int y : c.years)
      for (unsigned m = 1; m <= 12; ++m)
        for (const auto& [d, h] : {std::pair{10u, 11}, std::pair{28u, 23}}) {
          char line[160];
          std::snprintf(line, sizeof line, "UID:%04d%02u%02u%02d\r\nDTSTART;TZID=%s:%04d%02u%02uT%02d0000\r\n", y, m, d,
                        h, c.tzid.c_str(), y, m, d, h);
          parts.push_back(vevent(std::string(line) + "DURATION:PT1H\r\nSUMMARY:Meeting\r\n"));
        }
    parts.push_back(vevent("UID:series\r\nDTSTART;TZID=" + c.tzid + ":" + std::to_string(c.years.front() - 1) +
                           "0115T093000\r\nRRULE:FREQ=MONTHLY\r\nDURATION:PT30M\r\nSUMMARY:Series\r\n"));
    write_calendar(root / "zone.ics", parts);

    std::vector<std::string> wrong;
    // The events of a range, each against ICU's instant of its wall-clock time; how many of
    // the single events it holds.
    auto check = [&](const std::string& from, const std::string& to) {
      auto s = store();
      auto r = s.events("zone.ics", at(from.c_str()), at(to.c_str()));
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error());
      std::size_t singles = 0, series = 0;
      for (const auto& e : r.ok() ? *r : std::vector<EventRecord>{}) {
        int y = 0, h = 9, mi = 30;
        unsigned mo = 0, d = 15;
        if (e.id == "series") {
          // 09:30 on the 15th is the 14th or the 15th in UTC, in the same month.
          ++series;
          std::sscanf(utc_text(e.start).c_str(), "%d-%u", &y, &mo);
        } else {
          ++singles;
          std::sscanf(e.id.c_str(), "%4d%2u%2u%2d", &y, &mo, &d, &h);
          mi = 0;
        }
        const std::int64_t want = icu_instant(*database, wall(y, mo, d, h, mi));
        if (e.start != SystemTime(std::chrono::seconds(want)))
          wrong.push_back(c.name + " from " + from + ": " + e.id + " " + utc_text(e.start) + ", not " +
                          utc_text(SystemTime(std::chrono::seconds(want))));
      }
      EXPECT_GT(series, 0u) << c.name << " from " << from;
      return singles;
    };
    for (int y : c.years)
      EXPECT_EQ(check(std::to_string(y) + "-01-01T00:00:00Z", std::to_string(y + 1) + "-01-01T00:00:00Z"), 24u)
          << c.name << " in " << y;
    const std::string year = std::to_string(c.years.back());
    EXPECT_EQ(check(year + "-06-05T00:00:00Z", year + "-07-05T00:00:00Z"), 2u) << c.name;
    EXPECT_EQ(wrong, std::vector<std::string>{}) << c.name;
    EXPECT_EQ(notes.str(), "") << c.name;
  }
}

}  // namespace

namespace {

using tamblor_test::thread_cpu;

// The second of processor time a file may take, as the product is built. The sanitizers
// make the same work some ten times dearer, and a loaded machine's shared caches three times
// more again; what these bounds are there to catch, work that grows with the square of a
// file, stays far beyond even the stretched bound.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto CPU_BUDGET = std::chrono::seconds(5);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr auto CPU_BUDGET = std::chrono::seconds(5);
#else
constexpr auto CPU_BUDGET = std::chrono::seconds(1);
#endif
#else
constexpr auto CPU_BUDGET = std::chrono::seconds(1);
#endif

// A zone of ten thousand observances, a change a day, is answered in well under a second of
// processor time, with the offset of the observance in force, wherever it stands.
TEST_P(Zoned, AZoneOfThousandsOfObservancesIsReadAtOnce) {
  constexpr int DAYS = 10000;  // from 1997 to 2024-05-18
  std::vector<std::string> observances;
  for (int k = 0; k < DAYS; ++k)
    observances.push_back(observance(k % 2 ? "DAYLIGHT" : "STANDARD", ical_time(wall(1997, 1, 1) + k * 86400LL), "",
                                     k % 2 ? "+0100" : "+0200", k % 2 ? "+0200" : "+0100"));
  std::reverse(observances.begin(), observances.end());
  write_calendar(root / "daily.ics",
                 {vtimezone("Custom/Daily", observances),
                  vevent("UID:a\r\nDTSTART;TZID=Custom/Daily:20240510T110000\r\nSUMMARY:Odd\r\n"),
                  vevent("UID:b\r\nDTSTART;TZID=Custom/Daily:20240511T110000\r\nSUMMARY:Even\r\n"),
                  vevent("UID:c\r\nDTSTART;TZID=Custom/Daily:20261211T110000\r\nSUMMARY:After\r\n")});
  // 2024-05-10 is day 9,991 of the changes: +02:00; the last change, of day 9,999, +02:00.
  auto s = store();
  const auto began = thread_cpu();
  auto r = s.events("daily.ics", at("2024-05-01T00:00:00Z"), at("2027-01-01T00:00:00Z"));
  const auto took = thread_cpu() - began;
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> starts;
  for (const auto& e : *r) starts.push_back(utc_text(e.start));
  EXPECT_EQ(starts, (std::vector<std::string>{"2024-05-10T09:00:00Z", "2024-05-11T10:00:00Z", "2026-12-11T09:00:00Z"}));
  EXPECT_LT(took, CPU_BUDGET);
}

}  // namespace

namespace {

// The local dates of the events of a range.
std::vector<std::string> local_dates(const std::vector<EventRecord>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::time_t t = std::chrono::system_clock::to_time_t(e.start);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    out.push_back(text);
  }
  return out;
}

std::vector<std::string> split(const std::string& words) {
  std::istringstream in(words);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Yearly and monthly repeats of the lunisolar, the Hebrew and other calendars, with the three
// ways of meeting a day that some years lack (RFC 7529: left out, the day before, the day
// after) and leap months. Before, every such rule was refused and only its first date kept.
// The ranges end before 2027: ICU places the new moons of February 2027 and 2030 a day from
// where the almanacs do.
TEST_P(Zoned, RepeatsInOtherCalendarScalesGiveTheirDates) {
  struct Case {
    const char* name;
    const char* start;  // a date
    const char* rule;
    const char* from;
    const char* to;
    std::string dates;
  };
  const Case cases[] = {
      {"lunar new year", "20130210", "RSCALE=CHINESE;FREQ=YEARLY", "2013-01-01", "2027-01-01",
       "2013-02-10 2014-01-31 2015-02-19 2016-02-08 2017-01-28 2018-02-16 2019-02-05 2020-01-25 2021-02-12 "
       "2022-02-01 2023-01-22 2024-02-10 2025-01-29 2026-02-17"},
      {"lunar new year of a series of 1950", "19500217", "RSCALE=CHINESE;FREQ=YEARLY", "2024-01-01", "2026-01-01",
       "2024-02-10 2025-01-29"},
      // Intervals count from the start's year, month or day (libical's walk counted from elsewhere).
      {"every other lunar new year", "20130210", "RSCALE=CHINESE;FREQ=YEARLY;INTERVAL=2", "2013-01-01", "2027-01-01",
       "2013-02-10 2015-02-19 2017-01-28 2019-02-05 2021-02-12 2023-01-22 2025-01-29"},
      {"three of every other lunar new year", "20130210", "RSCALE=CHINESE;FREQ=YEARLY;INTERVAL=2;COUNT=3", "2013-01-01",
       "2027-01-01", "2013-02-10 2015-02-19 2017-01-28"},
      {"every other Hebrew new year", "20130905", "RSCALE=HEBREW;FREQ=YEARLY;INTERVAL=2", "2013-01-01", "2022-01-01",
       "2013-09-05 2015-09-14 2017-09-21 2019-09-30 2021-09-07"},
      {"the last day of every second Indian month", "20201204", "RSCALE=INDIAN;FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=-1",
       "2024-01-01", "2024-07-01", "2024-02-19 2024-04-20 2024-06-21"},
      // Coptic years have 13 months: every second month runs on across them.
      {"the 30th of every second Coptic month, or the day after", "20090101",
       "RSCALE=COPTIC;FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=30;SKIP=FORWARD", "2024-01-01", "2024-07-01",
       "2024-02-08 2024-04-08 2024-06-07"},
      {"every third day, read late", "20130911", "RSCALE=PERSIAN;FREQ=DAILY;INTERVAL=3", "2028-12-02", "2028-12-10",
       "2028-12-03 2028-12-06 2028-12-09"},
      {"until a date", "20130210", "RSCALE=CHINESE;FREQ=YEARLY;UNTIL=20200125", "2013-01-01", "2027-01-01",
       "2013-02-10 2014-01-31 2015-02-19 2016-02-08 2017-01-28 2018-02-16 2019-02-05 2020-01-25"},
      {"the 30th of the 12th month, left out", "20140130", "RSCALE=CHINESE;FREQ=YEARLY;BYMONTH=12;BYMONTHDAY=30",
       "2014-01-01", "2027-01-01",
       "2014-01-30 2015-02-18 2017-01-27 2018-02-15 2019-02-04 2020-01-24 2021-02-11 2023-01-21 2024-02-09"},
      {"the 30th of the 12th month, or the day before", "20140130",
       "RSCALE=CHINESE;FREQ=YEARLY;BYMONTH=12;BYMONTHDAY=30;SKIP=BACKWARD", "2014-01-01", "2027-01-01",
       "2014-01-30 2015-02-18 2016-02-07 2017-01-27 2018-02-15 2019-02-04 2020-01-24 2021-02-11 2022-01-31 "
       "2023-01-21 2024-02-09 2025-01-28 2026-02-16"},
      {"the 30th of the 12th month, or the day after", "20140130",
       "RSCALE=CHINESE;FREQ=YEARLY;BYMONTH=12;BYMONTHDAY=30;SKIP=FORWARD", "2014-01-01", "2027-01-01",
       "2014-01-30 2015-02-18 2016-02-08 2017-01-27 2018-02-15 2019-02-04 2020-01-24 2021-02-11 2022-02-01 "
       "2023-01-21 2024-02-09 2025-01-29 2026-02-17"},
      {"the first of the leap 6th month, left out", "20250725", "RSCALE=CHINESE;FREQ=YEARLY;BYMONTH=6L;BYMONTHDAY=1",
       "2025-01-01", "2041-01-01", "2025-07-25 2036-07-23"},
      // 2028 and 2031 have a leap month before the 6th (libical's walk took the month before).
      {"the first of the leap 6th month, or of the 7th", "20250725",
       "RSCALE=CHINESE;FREQ=YEARLY;BYMONTH=6L;BYMONTHDAY=1;SKIP=FORWARD", "2025-01-01", "2032-01-01",
       "2025-07-25 2026-08-13 2027-08-02 2028-08-20 2029-08-10 2030-07-30 2031-08-18"},
      {"the first of the leap 6th month, or of the 6th", "20250725",
       "RSCALE=CHINESE;FREQ=YEARLY;BYMONTH=6L;BYMONTHDAY=1;SKIP=BACKWARD", "2025-01-01", "2032-01-01",
       "2025-07-25 2026-07-14 2027-07-04 2028-07-22 2029-07-11 2030-07-01 2031-07-19"},
      // The leap 6th month of 2025 has 29 days.
      {"the 30th of the leap 6th month, or the day after", "20250823",
       "RSCALE=CHINESE;FREQ=YEARLY;BYMONTH=6L;BYMONTHDAY=30;SKIP=FORWARD", "2025-01-01", "2032-01-01",
       "2025-08-23 2026-09-11 2027-08-31 2028-09-18 2029-09-08 2030-08-28 2031-09-16"},
      {"8 Adar I, left out", "20140208", "RSCALE=HEBREW;FREQ=YEARLY;BYMONTH=5L;BYMONTHDAY=8", "2014-01-01",
       "2032-01-01", "2014-02-08 2016-02-17 2019-02-13 2022-02-09 2024-02-17 2027-02-15 2030-02-11"},
      {"8 Adar I, or 8 Adar", "20140208", "RSCALE=HEBREW;FREQ=YEARLY;BYMONTH=5L;BYMONTHDAY=8;SKIP=FORWARD",
       "2014-01-01", "2032-01-01",
       "2014-02-08 2015-02-27 2016-02-17 2017-03-06 2018-02-23 2019-02-13 2020-03-04 2021-02-20 2022-02-09 "
       "2023-03-01 2024-02-17 2025-03-08 2026-02-25 2027-02-15 2028-03-06 2029-02-23 2030-02-11 2031-03-03"},
      {"8 Adar I, or 8 Shevat", "20140208", "RSCALE=HEBREW;FREQ=YEARLY;BYMONTH=5L;BYMONTHDAY=8;SKIP=BACKWARD",
       "2014-01-01", "2032-01-01",
       "2014-02-08 2015-01-28 2016-02-17 2017-02-04 2018-01-24 2019-02-13 2020-02-03 2021-01-21 2022-02-09 "
       "2023-01-30 2024-02-17 2025-02-06 2026-01-26 2027-02-15 2028-02-05 2029-01-24 2030-02-11 2031-02-01"},
      {"29 February, left out", "20160229", "RSCALE=GREGORIAN;FREQ=YEARLY", "2016-01-01", "2022-01-01",
       "2016-02-29 2020-02-29"},
      {"29 February, or 1 March", "20160229", "RSCALE=GREGORIAN;FREQ=YEARLY;SKIP=FORWARD", "2016-01-01", "2022-01-01",
       "2016-02-29 2017-03-01 2018-03-01 2019-03-01 2020-02-29 2021-03-01"},
      {"29 February, or 28 February", "20160229", "RSCALE=GREGORIAN;FREQ=YEARLY;SKIP=BACKWARD", "2016-01-01",
       "2022-01-01", "2016-02-29 2017-02-28 2018-02-28 2019-02-28 2020-02-29 2021-02-28"},
      // The Japanese calendar's months and days are the Gregorian ones, across its eras too
      // (libical's walk went back to 2003 at the era of 2019 and round again).
      {"6 February in the Japanese calendar", "20021126",
       "RSCALE=JAPANESE;FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=6;SKIP=FORWARD", "2017-01-01", "2022-01-01",
       "2017-02-06 2018-02-06 2019-02-06 2020-02-06 2021-02-06"},
      {"the first of every Islamic month", "20240101", "RSCALE=ISLAMIC-CIVIL;FREQ=YEARLY;BYMONTHDAY=1", "2024-01-01",
       "2024-04-01", "2024-01-12 2024-02-11 2024-03-11"},
      {"Fridays, whatever the scale", "20240105", "RSCALE=HEBREW;FREQ=WEEKLY;BYDAY=FR", "2024-01-01", "2024-01-20",
       "2024-01-05 2024-01-12 2024-01-19"},
  };
  for (const Case& c : cases) {
    write_calendar(root / "scales.ics", {vevent(std::string("UID:scaled\r\nDTSTART;VALUE=DATE:") + c.start +
                                                "\r\nRRULE:" + c.rule + "\r\nSUMMARY:" + c.name + "\r\n")});
    notes.str("");
    auto s = store();
    auto r = s.events("scales.ics", at((std::string(c.from) + "T00:00:00Z").c_str()),
                      at((std::string(c.to) + "T00:00:00Z").c_str()));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(local_dates(*r), split(c.dates)) << c.name;
    EXPECT_EQ(notes.str(), "") << c.name;
  }

  // Rules that are not read keep their first date, with the note of a rule that does not parse.
  const char* refused[] = {
      "RSCALE=MARTIAN;FREQ=YEARLY",
      // ICU's Korean calendar shares its caches of new moons with the Chinese one: a Korean
      // series read once moved later Chinese dates by a day.
      "RSCALE=DANGI;FREQ=YEARLY",
      // No Umm al-Qura month has a 31st (libical's walk looked for one without end).
      "RSCALE=ISLAMIC-UMALQURA;FREQ=MONTHLY;BYMONTHDAY=31",
      // Weekdays in the months of another scale (libical's walk gave leap months' Saturdays in
      // years without them).
      "RSCALE=HEBREW;FREQ=YEARLY;BYMONTH=5L;BYDAY=-1SA",
  };
  for (const char* rule : refused) {
    write_calendar(root / "scales.ics", {vevent(std::string("UID:refused\r\nDTSTART;VALUE=DATE:20230101\r\nRRULE:") +
                                                rule + "\r\nSUMMARY:Refused\r\n")});
    notes.str("");
    auto s = store();
    const auto began = thread_cpu();
    auto r = s.events("scales.ics", at("2023-01-01T00:00:00Z"), at("2031-01-01T00:00:00Z"));
    EXPECT_LT(thread_cpu() - began, CPU_BUDGET) << rule;
    ASSERT_TRUE(r.ok()) << rule << ": " << r.error();
    EXPECT_EQ(local_dates(*r), std::vector<std::string>{"2023-01-01"}) << rule;
    EXPECT_EQ(notes.str(),
              "calendar import: skipped a repeat rule of " + (root / "scales.ics").string() + ": it does not parse\n")
        << rule;
  }
}

// A timed lunar series in its zone keeps its time and its count; one begun decades ago is
// read for a late range as cheaply as a new one.
TEST_P(Zoned, LunarSeriesKeepTheirTimeTheirCountAndTheirCost) {
  write_calendar(root / "lunar.ics",
                 {vevent("UID:months\r\nDTSTART;TZID=Asia/Shanghai:20230122T093000\r\n"
                         "RRULE:RSCALE=CHINESE;FREQ=MONTHLY;BYMONTHDAY=1;COUNT=15\r\nSUMMARY:First of the month\r\n"),
                  vevent("UID:days\r\nDTSTART;TZID=Asia/Shanghai:19900101T080000\r\n"
                         "RRULE:RSCALE=CHINESE;FREQ=DAILY\r\nSUMMARY:Every day\r\n")});
  auto s = store();
  auto months = s.events("lunar.ics", at("2023-01-01T00:00:00Z"), at("2025-01-01T00:00:00Z"));
  ASSERT_TRUE(months.ok()) << months.error();
  std::vector<std::string> starts;
  for (const auto& e : *months)
    if (e.id == "months") starts.push_back(utc_text(e.start));
  // The leap 2nd month of 2023 is a month of its own.
  std::vector<std::string> want;
  for (const char* d :
       {"2023-01-22", "2023-02-20", "2023-03-22", "2023-04-20", "2023-05-19", "2023-06-18", "2023-07-18", "2023-08-16",
        "2023-09-15", "2023-10-15", "2023-11-13", "2023-12-13", "2024-01-11", "2024-02-10", "2024-03-10"})
    want.push_back(std::string(d) + "T01:30:00Z");
  EXPECT_EQ(starts, want);

  const auto began = thread_cpu();
  auto days = s.events("lunar.ics", at("2026-12-01T00:00:00Z"), at("2026-12-31T00:00:00Z"));
  const auto took = thread_cpu() - began;
  ASSERT_TRUE(days.ok()) << days.error();
  ASSERT_EQ(days->size(), 30u);
  EXPECT_EQ(utc_text(days->front().start), "2026-12-01T00:00:00Z");
  EXPECT_LT(took, CPU_BUDGET);
  EXPECT_EQ(notes.str(), "");
}

}  // namespace

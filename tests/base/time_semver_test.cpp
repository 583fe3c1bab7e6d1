/*
 * Checks RFC 3339 formatting and parsing around one fixed instant, kT, and the parsing and
 * ordering of semantic versions. The local-time cases depend on the process-wide TZ variable,
 * which a scoped helper replaces for one block at a time. Formatting is checked against literal
 * text, and parsing must lead back to kT from several offsets and spellings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "base/semver.h"
#include "base/time.h"

namespace {

using namespace std::chrono;

// Sets TZ for one test and restores it.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied because setenv may overwrite or free the storage that getenv points
    // to.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string old_;
};

// 2026-03-05T04:05:06.789123456Z
const base::SystemTime kT = time_point_cast<system_clock::duration>(sys_days(year(2026) / 3 / 5) + hours(4) +
                                                                    minutes(5) + seconds(6) + nanoseconds(789123456));

TEST(Rfc3339, FormatsUtcAndLocalOffsets) {
  EXPECT_EQ(base::format_rfc3339_utc(kT), "2026-03-05T04:05:06.789Z");
  EXPECT_EQ(base::format_rfc3339_utc(kT, base::TimeFraction::none), "2026-03-05T04:05:06Z");
  EXPECT_EQ(base::format_rfc3339_utc(kT, base::TimeFraction::micros), "2026-03-05T04:05:06.789123Z");
  {
    // POSIX TZ strings count hours west of UTC, so CST-8 lies eight hours east: 04:05:06 becomes
    // 12:05:06+08:00.
    ScopedTz tz("CST-8");
    EXPECT_EQ(base::format_rfc3339_local(kT), "2026-03-05T12:05:06.789+08:00");
    EXPECT_EQ(base::local_utc_offset_seconds(kT), 8 * 3600);
  }
  {
    ScopedTz tz("NST+3:30");  // west of UTC, half-hour offset, across midnight
    // 04:05:06 less 3:30 is 00:35:06, and the printed offset has the opposite sign to the one in
    // TZ.
    EXPECT_EQ(base::format_rfc3339_local(kT, base::TimeFraction::none), "2026-03-05T00:35:06-03:30");
  }
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(base::format_rfc3339_local(kT, base::TimeFraction::none), "2026-03-05T04:05:06+00:00");
  }
  // Before the epoch.
  auto old = sys_days(year(1969) / 12 / 31) + hours(23) + milliseconds(500);
  // This instant is 3599.5 seconds before the epoch. The seconds must round down to -3600, leaving
  // .500; truncating toward zero would give 23:00:01 and a negative fraction.
  EXPECT_EQ(base::format_rfc3339_utc(time_point_cast<system_clock::duration>(old)), "1969-12-31T23:00:00.500Z");
}

TEST(Rfc3339, ParsesWhatItWritesAndRefusesNonsense) {
  auto back = base::parse_rfc3339("2026-03-05T12:05:06.789123456+08:00");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, kT);
  // A lower-case t and z are accepted, and in the next case a space between date and time.
  EXPECT_EQ(*base::parse_rfc3339("2026-03-05t04:05:06.789123456z"), kT);
  EXPECT_EQ(*base::parse_rfc3339("2026-03-05 00:35:06.789123456-03:30"), kT);
  EXPECT_EQ(*base::parse_rfc3339("2024-02-29T00:00:00Z"),
            time_point_cast<system_clock::duration>(sys_days(year(2024) / 2 / 29)));
  const char* bad[] = {"",
                       "2026-03-05",
                       "2026-03-05T04:05:06",
                       "2026-02-30T00:00:00Z",
                       "2026-13-01T00:00:00Z",
                       "2026-03-05T24:00:00Z",
                       "2026-03-05T04:05:60Z",
                       "2026-03-05T04:05:06.Z",
                       "2026-03-05T04:05:06+0800",
                       "2026-03-05T04:05:06Z ",
                       "26-03-05T04:05:06Z"};
  // The refusals cover a missing time or offset, days and months that do not exist, hour 24,
  // second 60, a point without digits, an offset without its colon, trailing text and a short
  // year.
  for (const char* t : bad) EXPECT_FALSE(base::parse_rfc3339(t).ok()) << t;
}

TEST(SemVer, ParsesStrictly) {
  auto v = base::SemVer::parse("0.6.1");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 6u);
  EXPECT_EQ(v->patch, 1u);
  EXPECT_TRUE(v->pre.empty() && v->build.empty());
  auto full = base::SemVer::parse("1.2.3-rc.1-x+build.007");
  ASSERT_TRUE(full.ok());
  // Only the first hyphen opens the pre-release part, so the later one stays inside the identifier
  // 1-x.
  EXPECT_EQ(full->pre, (std::vector<std::string>{"rc", "1-x"}));
  // Build identifiers may keep leading zeros, while the pre-release 01 is refused below.
  EXPECT_EQ(full->build, (std::vector<std::string>{"build", "007"}));
  EXPECT_EQ(full->to_string(), "1.2.3-rc.1-x+build.007");
  const char* bad[] = {"",       "1",        "1.2",        "1.2.3.4",   "v1.2.3", "01.2.3", "1.2.3-",
                       "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", " 1.2.3", "1.2.-3", "18446744073709551616.0.0"};
  // The last entry's major number is 2 to the 64th, one more than an unsigned 64-bit integer
  // holds.
  for (const char* t : bad) EXPECT_FALSE(base::SemVer::parse(t).ok()) << t;
}

// Numeric identifiers compare as numbers, so beta.2 comes before beta.11, and they rank below
// alphanumeric ones. Build metadata takes part in this order too, although SemVer precedence
// ignores it: 0.6.1 < 0.6.1+1 < 0.6.1+2 < 0.6.1+10 < 0.6.1+a.
TEST(SemVer, OrdersReleasesPreReleasesAndBuilds) {
  // Ascending; each entry is greater than the one before it.
  const char* order[] = {
      "0.6.0",      "0.6.1-alpha", "0.6.1-alpha.1", "0.6.1-alpha.beta", "0.6.1-beta", "0.6.1-beta.2", "0.6.1-beta.11",
      "0.6.1-rc.1", "0.6.1",       "0.6.1+1",       "0.6.1+2",          "0.6.1+10",   "0.6.1+a",      "0.6.2",
      "0.10.0",     "1.0.0",       "10.0.0",
  };
  for (std::size_t i = 1; i < std::size(order); ++i) {
    auto lo = *base::SemVer::parse(order[i - 1]);
    auto hi = *base::SemVer::parse(order[i]);
    EXPECT_LT(lo, hi) << order[i - 1] << " < " << order[i];
    EXPECT_GT(hi, lo);
  }
  EXPECT_EQ(*base::SemVer::parse("1.0.0-rc.1+x"), *base::SemVer::parse("1.0.0-rc.1+x"));
}

}  // namespace

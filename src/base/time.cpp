/*
 * Turns clock readings into RFC 3339 text and back. Both writers share format_with_offset, which
 * shifts the instant by an offset and splits it into calendar fields; the UTC writer passes zero,
 * the local one asks the system for the zone's offset at that instant. The parser walks the text
 * once with a single cursor, then range-checks the date and time and subtracts the offset to
 * return to UTC.
 */
#include "base/time.h"

#include <ctime>

namespace base {

namespace {

using namespace std::chrono;

std::string two(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

std::string format_with_offset(SystemTime t, int offset_seconds, bool zulu, TimeFraction fraction) {
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1000000000;
  std::int64_t ns = ns_total % 1000000000;
  // Division truncates toward zero, so an instant before 1970 can leave a negative remainder.
  // Borrowing a second fixes it: -1 ns becomes second -1 plus 999999999 ns.
  if (ns < 0) {
    ns += 1000000000;
    --secs;
  }
  secs += offset_seconds;
  // floor rather than a cast keeps the time of day non-negative before 1970.
  auto days = floor<std::chrono::days>(sys_seconds(seconds(secs)));
  year_month_day ymd(days);
  hh_mm_ss<seconds> hms(seconds(secs) - days.time_since_epoch());

  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  switch (fraction) {
    case TimeFraction::none: break;
    case TimeFraction::millis:
      // Integer division cuts the fraction rather than rounding it, so it never carries into the
      // seconds.
      std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ns / 1000000));
      out += buf;
      break;
    case TimeFraction::micros:
      std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(ns / 1000));
      out += buf;
      break;
    case TimeFraction::nanos:
      std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
      out += buf;
      break;
  }
  if (zulu) return out + "Z";
  int off = offset_seconds;
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // -12600 seconds prints as "-03:30".
  out += two(off / 3600) + ":" + two(off / 60 % 60);
  return out;
}

}  // namespace

std::string format_rfc3339_utc(SystemTime t, TimeFraction fraction) { return format_with_offset(t, 0, true, fraction); }

int local_utc_offset_seconds(SystemTime t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

std::string format_rfc3339_local(SystemTime t, TimeFraction fraction) {
  return format_with_offset(t, local_utc_offset_seconds(t), false, fraction);
}

Result<SystemTime> parse_rfc3339(std::string_view s) {
  auto bad = [&] { return err("invalid RFC 3339 date-time: " + std::string(s)); };
  std::size_t i = 0;
  // Reads exactly n digits and moves the cursor only on success; signs and spaces are refused.
  auto digits = [&](std::size_t n, int& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto expect = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int y, mo, d, h, mi, sec;
  if (!digits(4, y) || !expect('-') || !digits(2, mo) || !expect('-') || !digits(2, d)) return bad();
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return bad();
  ++i;
  if (!digits(2, h) || !expect(':') || !digits(2, mi) || !expect(':') || !digits(2, sec)) return bad();
  std::int64_t ns = 0;
  if (expect('.')) {
    std::size_t start = i;
    // The first digit counts tenths of a second: ".5" adds 5 * 100000000 ns. After nine digits the
    // scale is zero, so further ones add nothing.
    std::int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int offset = 0;
  if (expect('Z') || expect('z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();

  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() catches dates such as 30 February, which the digit checks let through.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  // 13:46:26 at +08:00 minus 28800 seconds gives 05:46:26 UTC.
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  return time_point_cast<system_clock::duration>(t + nanoseconds(ns));
}

}  // namespace base

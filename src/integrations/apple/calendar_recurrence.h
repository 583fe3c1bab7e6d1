// The occurrences of an iCalendar repeat rule (RFC 5545, 3.3.10), computed on the wall clock
// of the series: its start and every occurrence are dates and times with no zone, which the
// reader of the file turns into instants afterwards. No libical here, and no state outside
// the call, so it runs on any thread.
//
// The walk goes by days. Of each day only the parts of the rule that concern days (BYMONTH,
// BYWEEKNO, BYYEARDAY, BYMONTHDAY, BYDAY) are asked first; the times of a day are looked at
// only when the day is one of the rule's. A rule of minutes or seconds that allows one month
// of the year so costs the days of the range, not their minutes. Days that lie wholly before
// the range (a rule with a count is walked from its start, since the count counts from
// there) are counted, not walked through.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace apple_calendar::recurrence {

// A date and time of the wall clock, as seconds since 1970-01-01T00:00:00 of that clock.
using Wall = std::int64_t;
inline constexpr std::int64_t DAY = 86'400;

enum class Freq { secondly, minutely, hourly, daily, weekly, monthly, yearly };

struct WeekDay {
  int day = 0;  // 0 Monday ... 6 Sunday
  int nth = 0;  // 1st, 2nd, ..., -1 the last, ...; 0: every one
};

struct Rule {
  Freq freq = Freq::daily;
  std::int64_t interval = 1;
  std::uint64_t count = 0;  // 0: none
  std::vector<int> seconds, minutes, hours;
  std::vector<WeekDay> days;
  std::vector<int> month_days, year_days, week_numbers, months, positions;
  int week_start = 0;  // 0 Monday ... 6 Sunday
};

// Wall-clock arithmetic.
std::int64_t day_number(int year, unsigned month, unsigned day);  // days since 1970-01-01
Wall wall_of(int year, unsigned month, unsigned day, int hour, int minute, int second);
struct Fields {
  int year;
  unsigned month, day;
  int hour, minute, second;
};
Fields fields_of(Wall w);

enum class End {
  walked,          // every occurrence before `to` was handed out
  count,           // the count ran out
  taken,           // `take` asked to stop
  too_many_steps,  // more than `max_steps` occurrences before `to`
  abandoned,       // `go_on` said no
};

// Hands out, in order, the occurrences of `rule` for a series that starts at `start` (the
// first occurrence, when it is one of the rule's) that lie in [from, to). Every occurrence
// from the start on counts toward `max_steps`, also those before `from` when the rule has a
// count. `dates`: the series is of whole days (every time is midnight). `take` returns false
// to stop; `go_on` is asked every so often, between steps, whether to go on at all.
End expand(const Rule& rule, Wall start, bool dates, Wall from, Wall to, std::uint64_t max_steps,
           const std::function<bool(Wall)>& take, const std::function<bool()>& go_on);

}  // namespace apple_calendar::recurrence

#include "integrations/apple/calendar_recurrence.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <unordered_map>

namespace apple_calendar::recurrence {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

struct Date {
  int year;
  unsigned month, day;
};

Date date_of(std::int64_t day) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

// 0 Monday ... 6 Sunday; 1970-01-01 was a Thursday.
int weekday(std::int64_t day) { return static_cast<int>(floor_mod(day + 3, 7)); }
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in_month(int y, unsigned m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}
int days_in_year(int y) { return leap(y) ? 366 : 365; }

// The first day of week 1 of `year` for weeks that begin on `week_start`: the week that
// holds January 4th, so the first with at least four days of the year.
std::int64_t week_one(int year, int week_start) {
  const std::int64_t jan4 = day_number(year, 1, 4);
  return jan4 - floor_mod(weekday(jan4) - week_start, 7);
}

// The values a part of the rule allows, from LOW on; `given` even when none of them is valid
// (then nothing matches).
template <std::size_t N, int LOW>
struct Set {
  std::bitset<N> bits;
  bool given = false;
  void add_all(const std::vector<int>& values) {
    given = given || !values.empty();
    for (int v : values)
      if (v >= LOW && v < LOW + static_cast<int>(N)) bits.set(static_cast<std::size_t>(v - LOW));
  }
  bool has(int v) const {
    return v >= LOW && v < LOW + static_cast<int>(N) && bits.test(static_cast<std::size_t>(v - LOW));
  }
};

// The parts of a rule that concern whole days.
class Days {
 public:
  Days(const Rule& r, Date start, int start_weekday) : week_start_(((r.week_start % 7) + 7) % 7) {
    std::vector<int> months = r.months, month_days = r.month_days;
    std::vector<WeekDay> days = r.days;
    // A rule of weeks, months or years that names no day repeats on the day of its start.
    if (r.week_numbers.empty() && r.year_days.empty() && r.month_days.empty() && r.days.empty()) {
      if (r.freq == Freq::yearly) {
        if (months.empty()) months = {static_cast<int>(start.month)};
        month_days = {static_cast<int>(start.day)};
      } else if (r.freq == Freq::monthly) {
        month_days = {static_cast<int>(start.day)};
      } else if (r.freq == Freq::weekly) {
        days = {{start_weekday, 0}};
      }
    }
    months_.add_all(months);
    month_days_.add_all(month_days);
    year_days_.add_all(r.year_days);
    week_numbers_.add_all(r.week_numbers);
    days_given_ = !days.empty();
    // The n-th weekday counts in the month for a rule of months, and for a rule of years
    // that names months; in the year for other rules of years. Rules of shorter periods may
    // not number their weekdays at all: each named weekday counts whole.
    const bool numbered = r.freq == Freq::monthly || r.freq == Freq::yearly;
    nth_in_month_ = r.freq == Freq::monthly || !r.months.empty();
    for (const WeekDay& d : days) {
      if (d.day < 0 || d.day > 6) continue;
      if (d.nth == 0 || !numbered) {
        every_[static_cast<std::size_t>(d.day)] = true;
      } else if (d.nth >= -53 && d.nth <= 53) {
        nth_.push_back(d);
      }
    }
  }

  bool month_allowed(unsigned m) const { return !months_.given || months_.has(static_cast<int>(m)); }

  bool allows(std::int64_t day) const {
    const Date d = date_of(day);
    if (!month_allowed(d.month)) return false;
    if (month_days_.given) {
      const int md = static_cast<int>(d.day);
      if (!month_days_.has(md) && !month_days_.has(md - days_in_month(d.year, d.month) - 1)) return false;
    }
    if (year_days_.given) {
      const int yd = static_cast<int>(day - day_number(d.year, 1, 1)) + 1;
      if (!year_days_.has(yd) && !year_days_.has(yd - days_in_year(d.year) - 1)) return false;
    }
    if (week_numbers_.given) {
      int y = d.year;
      std::int64_t first = week_one(y, week_start_);
      if (day < first) {
        first = week_one(--y, week_start_);
      } else if (const std::int64_t next = week_one(y + 1, week_start_); day >= next) {
        first = next;
        ++y;
      }
      const int weeks = static_cast<int>((week_one(y + 1, week_start_) - first) / 7);
      const int number = static_cast<int>((day - first) / 7) + 1;
      if (!week_numbers_.has(number) && !week_numbers_.has(number - weeks - 1)) return false;
    }
    if (days_given_) {
      const int wd = weekday(day);
      if (!every_[static_cast<std::size_t>(wd)] && !numbered_match(day, d, wd)) return false;
    }
    return true;
  }

 private:
  bool numbered_match(std::int64_t day, const Date& d, int wd) const {
    for (const WeekDay& n : nth_) {
      if (n.day != wd) continue;
      const std::int64_t first = nth_in_month_ ? day_number(d.year, d.month, 1) : day_number(d.year, 1, 1);
      const std::int64_t last = first + (nth_in_month_ ? days_in_month(d.year, d.month) : days_in_year(d.year)) - 1;
      const std::int64_t place = n.nth > 0 ? (day - first) / 7 + 1 : -((last - day) / 7 + 1);
      if (place == n.nth) return true;
    }
    return false;
  }

  int week_start_;
  Set<13, 0> months_;
  Set<63, -31> month_days_;
  Set<733, -366> year_days_;
  Set<107, -53> week_numbers_;
  bool days_given_ = false;
  bool nth_in_month_ = false;
  std::array<bool, 7> every_{};
  std::vector<WeekDay> nth_;
};

// The valid values of a part, in order, once each; `fallback` when the part is not given.
std::vector<int> values_of(const std::vector<int>& given, int low, int high, int fallback) {
  if (given.empty()) return {fallback};
  std::vector<int> out;
  for (int v : given)
    if (v >= low && v <= high) out.push_back(v);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Of `n` candidates in order, the indexes that BYSETPOS picks, in order.
std::vector<std::int64_t> picked(const std::vector<int>& positions, std::int64_t n) {
  std::vector<std::int64_t> out;
  for (int p : positions) {
    const std::int64_t i = p > 0 ? std::int64_t(p) - 1 : n + p;
    if (p != 0 && i >= 0 && i < n) out.push_back(i);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

class Walk {
 public:
  Walk(const Rule& r, Wall start, Wall from, Wall to, std::uint64_t max_steps, const std::function<bool(Wall)>& take,
       const std::function<bool()>& go_on)
      : r_(r), start_(start), from_(from), to_(to), max_steps_(max_steps), take_(take), go_on_(go_on) {}

  End end() const { return end_; }

  // Counts work; false once the caller's check says to give up.
  bool tick() {
    if ((++work_ & 1023) != 0 || go_on_()) return true;
    end_ = End::abandoned;
    return false;
  }

  // The next candidate in order; false when the walk ends here.
  bool visit(Wall w) {
    if (w < start_) return true;
    if (w >= to_) {
      end_ = End::walked;
      return false;
    }
    if (r_.count && counted_ >= r_.count) {
      end_ = End::count;
      return false;
    }
    ++counted_;
    if (++steps_ > max_steps_) {
      end_ = End::too_many_steps;
      return false;
    }
    if (w >= from_ && !take_(w)) {
      end_ = End::taken;
      return false;
    }
    return tick();
  }

  // `n` occurrences that lie before the range, counted toward the count and the steps.
  bool pass_over(std::uint64_t n) {
    if (r_.count && n > r_.count - counted_) {
      end_ = End::count;
      return false;
    }
    counted_ += n;
    steps_ += n;
    if (steps_ > max_steps_) {
      end_ = End::too_many_steps;
      return false;
    }
    return tick();
  }

 private:
  const Rule& r_;
  Wall start_, from_, to_;
  std::uint64_t max_steps_;
  const std::function<bool(Wall)>& take_;
  const std::function<bool()>& go_on_;
  std::uint64_t counted_ = 0, steps_ = 0, work_ = 0;
  End end_ = End::walked;
};

// ---- rules of days, weeks, months and years: a period is one or more whole days

struct Periods {
  Freq freq;
  int week_start;
  std::int64_t index(std::int64_t day) const {
    switch (freq) {
      case Freq::weekly: return floor_div(day - anchor(), 7);
      case Freq::monthly: {
        const Date d = date_of(day);
        return std::int64_t(d.year) * 12 + d.month - 1;
      }
      case Freq::yearly: return date_of(day).year;
      default: return day;
    }
  }
  std::int64_t first_day(std::int64_t p) const {
    switch (freq) {
      case Freq::weekly: return anchor() + 7 * p;
      case Freq::monthly:
        return day_number(static_cast<int>(floor_div(p, 12)), static_cast<unsigned>(floor_mod(p, 12)) + 1, 1);
      case Freq::yearly: return day_number(static_cast<int>(p), 1, 1);
      default: return p;
    }
  }
  int length(std::int64_t p) const {
    switch (freq) {
      case Freq::weekly: return 7;
      case Freq::monthly:
        return days_in_month(static_cast<int>(floor_div(p, 12)), static_cast<unsigned>(floor_mod(p, 12)) + 1);
      case Freq::yearly: return days_in_year(static_cast<int>(p));
      default: return 1;
    }
  }
  // A day of the week the weeks begin on (1970-01-05 was a Monday).
  std::int64_t anchor() const { return 4 + week_start; }
};

End expand_days(const Rule& r, Wall start, bool dates, Wall from, Wall to, Walk& walk) {
  const std::int64_t start_day = floor_div(start, DAY);
  const Fields f = fields_of(start);
  const Days days(r, date_of(start_day), weekday(start_day));
  std::vector<int> times;  // seconds of the day, in order
  {
    const auto hours = values_of(dates ? std::vector<int>{} : r.hours, 0, 23, dates ? 0 : f.hour);
    const auto minutes = values_of(dates ? std::vector<int>{} : r.minutes, 0, 59, dates ? 0 : f.minute);
    const auto seconds = values_of(dates ? std::vector<int>{} : r.seconds, 0, 59, dates ? 0 : f.second);
    for (int h : hours)
      for (int m : minutes)
        for (int s : seconds) times.push_back(h * 3600 + m * 60 + s);
  }
  if (times.empty()) return End::walked;
  const std::int64_t t = static_cast<std::int64_t>(times.size());
  const Periods periods{r.freq, ((r.week_start % 7) + 7) % 7};
  const std::int64_t interval = std::max<std::int64_t>(1, r.interval);
  const std::int64_t p0 = periods.index(start_day);
  std::int64_t j = 0;
  if (!r.count) j = std::max<std::int64_t>(0, ceil_div(periods.index(floor_div(from, DAY)) - p0, interval));
  // The period of the range's last day: the walk ends after it.
  const std::int64_t last = periods.index(floor_div(to - 1, DAY));
  std::vector<std::int64_t> chosen;
  for (;; ++j) {
    const std::int64_t p = p0 + j * interval;
    if (p > last) return End::walked;
    const std::int64_t first = periods.first_day(p);
    if (r.freq == Freq::daily) {
      // A month that the rule leaves out is passed over whole.
      const Date d = date_of(first);
      if (!days.month_allowed(d.month)) {
        j = ceil_div(day_number(d.year, d.month, 1) + days_in_month(d.year, d.month) - p0, interval) - 1;
        if (!walk.tick()) return walk.end();
        continue;
      }
    }
    chosen.clear();
    const int length = periods.length(p);
    for (int i = 0; i < length; ++i) {
      if (days.allows(first + i)) chosen.push_back(first + i);
      if (!walk.tick()) return walk.end();
    }
    if (!r.positions.empty()) {
      for (std::int64_t i : picked(r.positions, static_cast<std::int64_t>(chosen.size()) * t))
        if (!walk.visit(chosen[static_cast<std::size_t>(i / t)] * DAY + times[static_cast<std::size_t>(i % t)]))
          return walk.end();
      continue;
    }
    for (std::int64_t day : chosen) {
      const Wall at = day * DAY;
      if (at + times.back() < from) {
        // Wholly before the range: only a count needs its occurrences, and only their number.
        if (!r.count || day < start_day) continue;
        std::uint64_t n = static_cast<std::uint64_t>(t);
        if (day == start_day)
          n = static_cast<std::uint64_t>(
              std::count_if(times.begin(), times.end(), [&](int s) { return at + s >= start; }));
        if (!walk.pass_over(n)) return walk.end();
        continue;
      }
      for (int s : times)
        if (!walk.visit(at + s)) return walk.end();
    }
  }
}

// ---- rules of hours, minutes and seconds: a period is one of them, several to a day

class SubDaily {
 public:
  SubDaily(const Rule& r, Wall start, bool dates, Wall from, Wall to, Walk& walk)
      : r_(r),
        start_(start),
        from_(from),
        to_(to),
        walk_(walk),
        unit_(r.freq == Freq::hourly     ? 3600
              : r.freq == Freq::minutely ? 60
                                         : 1),
        step_(unit_ * std::max<std::int64_t>(1, r.interval)),
        q0_(floor_div(start, unit_) * unit_),
        days_(r, date_of(floor_div(start, DAY)), weekday(floor_div(start, DAY))) {
    const Fields f = fields_of(start);
    // The parts finer than the period fill it; those of the period and coarser limit it.
    std::vector<int> minutes{0}, seconds{0};
    if (r.freq == Freq::hourly) minutes = values_of(dates ? std::vector<int>{} : r.minutes, 0, 59, f.minute);
    if (r.freq != Freq::secondly) seconds = values_of(dates ? std::vector<int>{} : r.seconds, 0, 59, f.second);
    std::vector<std::int64_t> offsets;
    for (int m : minutes)
      for (int s : seconds) offsets.push_back(m * 60 + s);
    if (r.positions.empty()) {
      offsets_ = offsets;
    } else {
      for (std::int64_t i : picked(r.positions, static_cast<std::int64_t>(offsets.size())))
        offsets_.push_back(offsets[static_cast<std::size_t>(i)]);
    }
    hours_.add_all(r.hours);
    if (r.freq != Freq::hourly) minutes_.add_all(r.minutes);
    if (r.freq == Freq::secondly) seconds_.add_all(r.seconds);
  }

  End run() {
    if (offsets_.empty()) return End::walked;
    const std::int64_t start_day = floor_div(q0_, DAY);
    std::int64_t day = r_.count ? start_day : std::max(start_day, floor_div(from_, DAY));
    const std::int64_t last_day = floor_div(to_ - 1, DAY);
    for (; day <= last_day; ++day) {
      if (!walk_.tick()) return walk_.end();
      const Date d = date_of(day);
      if (!days_.month_allowed(d.month)) {
        day = day_number(d.year, d.month, 1) + days_in_month(d.year, d.month) - 1;
        continue;
      }
      if (!days_.allows(day)) continue;
      const Wall at = day * DAY;
      if (r_.count && day > start_day && at + DAY <= from_) {
        // Wholly before the range, after the first day: counted by the phase of the day
        // against the rule's steps, which repeats.
        if (!walk_.pass_over(day_count(at) * offsets_.size())) return walk_.end();
        continue;
      }
      if (!periods(at, DAY, 0, [&](Wall q) {
            for (std::int64_t e : offsets_)
              if (!walk_.visit(q + e)) return false;
            return true;
          }))
        return walk_.end();
    }
    return End::walked;
  }

 private:
  // The allowed values of the level below a stretch of `len` seconds (a day: hours; an
  // hour: minutes; a minute: seconds), or null when nothing below it limits the periods.
  const std::vector<int>* below(std::int64_t len) {
    if (len <= unit_) return nullptr;
    const bool hour_limited = hours_.given, minute_limited = minutes_.given, second_limited = seconds_.given;
    if (len == DAY && (hour_limited || minute_limited || second_limited)) return values(hours_, 24, hour_values_);
    if (len == 3600 && (minute_limited || second_limited)) return values(minutes_, 60, minute_values_);
    if (len == 60 && second_limited) return values(seconds_, 60, second_values_);
    return nullptr;
  }
  template <std::size_t N>
  static const std::vector<int>* values(const Set<N, 0>& set, int all, std::vector<int>& cache) {
    if (cache.empty())
      for (int v = 0; v < all; ++v)
        if (!set.given || set.has(v)) cache.push_back(v);
    if (cache.empty()) cache.push_back(-1);  // given, none valid: nothing passes
    return &cache;
  }

  bool passes(Wall q) const {
    const std::int64_t s = floor_mod(q, DAY);
    return (!hours_.given || hours_.has(static_cast<int>(s / 3600))) &&
           (!minutes_.given || minutes_.has(static_cast<int>(s / 60 % 60))) &&
           (!seconds_.given || seconds_.has(static_cast<int>(s % 60)));
  }

  // The periods (the starts q0 + k × step, k ≥ 0) in [a, a + len) that the limits allow, in
  // order, each handed to `each` (false: stop). Where a finer part limits them and allows
  // fewer values than there are periods here, the walk goes down to those values.
  template <typename Each>
  bool periods(Wall a, std::int64_t len, int depth, const Each& each) {
    const std::int64_t lo = std::max<std::int64_t>(0, ceil_div(a - q0_, step_));
    const std::int64_t hi = floor_div(a + len - 1 - q0_, step_);
    if (hi < lo) return true;
    if (const std::vector<int>* next = below(len); next && hi - lo + 1 > static_cast<std::int64_t>(next->size())) {
      const std::int64_t sub = len == DAY ? 3600 : len == 3600 ? 60 : 1;
      for (int v : *next) {
        if (v < 0) return true;
        if (!walk_.tick() || !periods(a + v * sub, sub, depth + 1, each)) return false;
      }
      return true;
    }
    for (std::int64_t k = lo; k <= hi; ++k) {
      const Wall q = q0_ + k * step_;
      if (passes(q) && !each(q)) return false;
    }
    return true;
  }

  // How many periods a whole day starting at `at` holds (not the first day of the series).
  std::uint64_t count_in(Wall a, std::int64_t len) {
    const std::int64_t lo = std::max<std::int64_t>(0, ceil_div(a - q0_, step_));
    const std::int64_t hi = floor_div(a + len - 1 - q0_, step_);
    if (hi < lo) return 0;
    const std::vector<int>* next = below(len);
    if (!next) return static_cast<std::uint64_t>(hi - lo + 1);
    std::uint64_t n = 0;
    if (hi - lo + 1 > static_cast<std::int64_t>(next->size())) {
      const std::int64_t sub = len == DAY ? 3600 : len == 3600 ? 60 : 1;
      for (int v : *next)
        if (v >= 0) n += count_in(a + v * sub, sub);
      return n;
    }
    for (std::int64_t k = lo; k <= hi; ++k) n += passes(q0_ + k * step_) ? 1 : 0;
    return n;
  }
  std::uint64_t day_count(Wall at) {
    const std::int64_t phase = floor_mod(at - q0_, step_);
    if (auto it = by_phase_.find(phase); it != by_phase_.end()) return it->second;
    const std::uint64_t n = count_in(at, DAY);
    if (by_phase_.size() < 4096) by_phase_.emplace(phase, n);
    return n;
  }

  const Rule& r_;
  Wall start_, from_, to_;
  Walk& walk_;
  std::int64_t unit_, step_;
  Wall q0_;
  Days days_;
  std::vector<std::int64_t> offsets_;  // of the occurrences within a period, in order
  Set<24, 0> hours_;
  Set<60, 0> minutes_, seconds_;
  std::vector<int> hour_values_, minute_values_, second_values_;
  std::unordered_map<std::int64_t, std::uint64_t> by_phase_;
};

}  // namespace

std::int64_t day_number(int year, unsigned month, unsigned day) {
  return std::chrono::sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}}
      .time_since_epoch()
      .count();
}

Wall wall_of(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  return day_number(year, month, day) * DAY + hour * 3600 + minute * 60 + second;
}

Fields fields_of(Wall w) {
  const Date d = date_of(floor_div(w, DAY));
  const std::int64_t s = floor_mod(w, DAY);
  return {d.year, d.month, d.day, static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60), static_cast<int>(s % 60)};
}

End expand(const Rule& rule, Wall start, bool dates, Wall from, Wall to, std::uint64_t max_steps,
           const std::function<bool(Wall)>& take, const std::function<bool()>& go_on) {
  if (from >= to) return End::walked;
  Walk walk(rule, start, from, to, max_steps, take, go_on);
  switch (rule.freq) {
    case Freq::hourly:
    case Freq::minutely:
    case Freq::secondly: return SubDaily(rule, start, dates, from, to, walk).run();
    default: return expand_days(rule, start, dates, from, to, walk);
  }
}

}  // namespace apple_calendar::recurrence

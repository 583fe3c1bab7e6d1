#include "integrations/apple/calendar_files.h"

#include <fcntl.h>
#include <libical/ical.h>
#include <unicode/calendar.h>
#include <unicode/timezone.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "integrations/apple/calendar_recurrence.h"

namespace apple_calendar {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono;
using recurrence::DAY;
using recurrence::Wall;

// Years whose instants a nanosecond clock holds.
constexpr int FIRST_YEAR = 1678;
constexpr int LAST_YEAR = 2261;
// Their first second and the first one after them.
constexpr std::int64_t FIRST_CLOCK_SECOND = -9'214'560'000;
constexpr std::int64_t END_CLOCK_SECOND = 9'214'646'400;

constexpr const char* STOPPED = "The calendar import was stopped";

// libical keeps process-wide state (its built-in time zones, its error setting) that two
// threads must not use at once. Its users take turns, in the order they asked, for one
// component or one series at a time, so that an import of a large calendar never holds up
// another import for longer than one of those; a waiter asked to stop leaves the queue.
class Turns {
 public:
  // False when `stop` was requested before the turn came.
  bool take(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    const std::uint64_t mine = next_++;
    if (cv_.wait(lock, stop, [&] { return serving_ == mine; })) return true;
    left_.insert(mine);
    return false;
  }
  void give_back() {
    {
      std::lock_guard lock(mu_);
      ++serving_;
      while (left_.erase(serving_)) ++serving_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t next_ = 0, serving_ = 0;
  std::set<std::uint64_t> left_;  // turns of waiters that stopped waiting
};

Turns& libical_turns() {
  static Turns* turns = new Turns();  // never destroyed: an import may still end after exit begins
  return *turns;
}

// One turn with libical, for as long as the object lives (when it was had).
class Turn {
 public:
  explicit Turn(const std::stop_token& stop = {}) : held_(libical_turns().take(stop)) {
    if (held_) icalerror_set_errors_are_fatal(0);  // libical's default may abort the process on a malformed value
  }
  ~Turn() {
    if (held_) libical_turns().give_back();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_;
};

// Freed during a turn with libical, as every use of it.
struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

std::int64_t unix_seconds(SystemTime t) { return duration_cast<seconds>(t.time_since_epoch()).count(); }

// An instant moved by `by`, held within the years the clock holds: the instants are
// nanosecond clock values, and an event of a few centuries (a start of 2020 and an end of
// 2220 are both dates of those years) would carry them past its end.
SystemTime moved_by(SystemTime t, seconds by) {
  const std::int64_t s = std::clamp(unix_seconds(t) + by.count(), FIRST_CLOCK_SECOND, END_CLOCK_SECOND - 1);
  return system_clock::time_point(seconds(s));
}
// The seconds from one instant to another, counted in seconds (their nanoseconds would not hold
// the difference of the first and the last years of the clock).
seconds seconds_between(SystemTime from, SystemTime to) { return seconds(unix_seconds(to) - unix_seconds(from)); }

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

// The fields of a wall-clock time, with no zone.
icaltimetype ical_of(Wall w, bool date) {
  const recurrence::Fields f = recurrence::fields_of(w);
  icaltimetype t = icaltime_null_time();
  t.year = f.year;
  t.month = static_cast<int>(f.month);
  t.day = static_cast<int>(f.day);
  if (date) {
    t.is_date = 1;
  } else {
    t.hour = f.hour;
    t.minute = f.minute;
    t.second = f.second;
  }
  return t;
}

// How the wall-clock times of a value become instants and back: in UTC, in a zone (the
// file's VTIMEZONE or the system's zone of that name), or where the user is (floating times
// and dates). Used in one thread at a time, during a turn with libical.
class Local {
 public:
  static Local utc() { return Local(Kind::utc, nullptr); }
  static Local here() { return Local(Kind::here, nullptr); }
  static Local in(icaltimezone* zone) { return Local(Kind::zone, zone); }

  // The offset from UTC, in seconds, at an instant.
  int offset_at(std::int64_t utc) const {
    if (kind_ == Kind::utc) return 0;
    const std::int64_t hour = floor_div(utc, 3600);
    Cached& c = cache_[static_cast<std::size_t>(hour & 63)];
    if (c.hour == hour) return c.offset;
    const int offset = raw_offset(utc);
    // An hour whose two ends have one offset has it throughout.
    if (raw_offset(hour * 3600) == offset && raw_offset(hour * 3600 + 3599) == offset) c = {hour, offset};
    return offset;
  }
  Wall wall(std::int64_t utc) const { return utc + offset_at(utc); }

  // The instant of a wall-clock time, as RFC 5545 (3.3.5) reads one: a time that occurs
  // twice, where the clocks go back, is the first of the two; one that does not occur,
  // where they go forward, is read with the offset before the change. The offsets tried are
  // those a day either side, then, when neither holds at the instant it gives, those in force
  // at these instants, since a zone may change more than once within a day or two.
  std::int64_t instant(Wall w) const {
    if (kind_ == Kind::utc) return w;
    const int before = offset_at(w - DAY), after = offset_at(w + DAY);
    std::optional<std::int64_t> first;
    auto consider = [&](int offset) {
      const std::int64_t u = w - offset;
      if (offset_at(u) == offset && (!first || u < *first)) first = u;
    };
    consider(before);
    consider(after);
    if (!first) {
      consider(offset_at(w - before));
      consider(offset_at(w - after));
    }
    return first ? *first : w - before;
  }

 private:
  enum class Kind { utc, zone, here };
  Local(Kind kind, icaltimezone* zone) : kind_(kind), zone_(zone) {}

  int raw_offset(std::int64_t utc) const {
    if (kind_ == Kind::here) {
      const std::time_t t = static_cast<std::time_t>(utc);
      std::tm tm{};
      if (!localtime_r(&t, &tm)) return 0;
      return static_cast<int>(tm.tm_gmtoff);
    }
    icaltimetype tt = ical_of(utc, false);
    tt.zone = icaltimezone_get_utc_timezone();
    int daylight = 0;
    return icaltimezone_get_utc_offset_of_utc_time(zone_, &tt, &daylight);
  }

  Kind kind_;
  icaltimezone* zone_;
  struct Cached {
    std::int64_t hour = std::numeric_limits<std::int64_t>::min();
    int offset = 0;
  };
  mutable std::array<Cached, 64> cache_{};
};

bool has_suffix(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The wall-clock time of a value's fields (midnight for a date), when each is in its range
// and the year within [first_year, last_year].
std::optional<Wall> wall_within(const icaltimetype& t, int first_year, int last_year) {
  if (icaltime_is_null_time(t) || t.year < first_year || t.year > last_year || t.month < 1 || t.month > 12 ||
      t.day < 1 || t.day > icaltime_days_in_month(t.month, t.year))
    return std::nullopt;
  if (icaltime_is_date(t)) return recurrence::wall_of(t.year, unsigned(t.month), unsigned(t.day), 0, 0, 0);
  if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 60) return std::nullopt;
  // A leap second is the last second of its minute here.
  return recurrence::wall_of(t.year, unsigned(t.month), unsigned(t.day), t.hour, t.minute, std::min(t.second, 59));
}

// A time that becomes an instant: of the years the clock holds.
std::optional<Wall> wall_of(const icaltimetype& t) { return wall_within(t, FIRST_YEAR, LAST_YEAR); }

// A date of a zone's history, which is never handed out as an instant: any year iCalendar
// can write.
std::optional<Wall> history_wall_of(const icaltimetype& t) { return wall_within(t, 1, 9999); }

std::optional<SystemTime> instant_of(const Local& local, Wall w) {
  const std::int64_t s = local.instant(w);
  if (s < FIRST_CLOCK_SECOND || s >= END_CLOCK_SECOND) return std::nullopt;
  return system_clock::time_point(seconds(s));
}

// How a value is read: UTC when it says so, dates where the user is, else in `zone` (the
// zone of its line).
Local local_of(const icaltimetype& t, const Local& zone) {
  if (icaltime_is_utc(t)) return Local::utc();
  if (icaltime_is_date(t)) return Local::here();
  return zone;
}

std::optional<SystemTime> to_instant(const icaltimetype& t, const Local& zone) {
  auto w = wall_of(t);
  if (!w) return std::nullopt;
  return instant_of(local_of(t, zone), *w);
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The zone named by a property's TZID: the file's own VTIMEZONE, else the system's zone of
// that name; blanks around the name are no part of it. Unknown names read as floating times.
Local zone_of(icalproperty* prop, icalcomponent* zones) {
  const char* given = icalproperty_get_parameter_as_string(prop, "TZID");
  if (!given) return Local::here();
  const std::string tzid(trimmed(given));
  if (tzid.empty()) return Local::here();
  if (icaltimezone* z = icalcomponent_get_timezone(zones, tzid.c_str())) return Local::in(z);
  for (icalcomponent* c = icalcomponent_get_first_component(zones, ICAL_VTIMEZONE_COMPONENT); c;
       c = icalcomponent_get_next_component(zones, ICAL_VTIMEZONE_COMPONENT)) {
    icalproperty* id = icalcomponent_get_first_property(c, ICAL_TZID_PROPERTY);
    const char* text = id ? icalproperty_get_tzid(id) : nullptr;
    if (text && trimmed(text) == tzid) {
      if (icaltimezone* z = icalcomponent_get_timezone(zones, text)) return Local::in(z);
    }
  }
  if (icaltimezone* z = icaltimezone_get_builtin_timezone(tzid.c_str())) return Local::in(z);
  if (icaltimezone* z = icaltimezone_get_builtin_timezone_from_tzid(tzid.c_str())) return Local::in(z);
  return Local::here();
}

// One content line, unfolded: its name, its parameters (after the first ';') and its value
// (after the first ':' outside a quoted parameter value).
struct ContentLine {
  std::string_view name;
  std::string_view params;
  std::string_view value;
};

std::optional<ContentLine> split_line(std::string_view line) {
  const std::size_t name_end = line.find_first_of(";:");
  if (name_end == std::string_view::npos || name_end == 0) return std::nullopt;
  bool quoted = false;
  for (std::size_t i = name_end; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) {
      const std::size_t params_at = std::min(name_end + 1, i);
      return ContentLine{line.substr(0, name_end), line.substr(params_at, i - params_at), line.substr(i + 1)};
    }
  }
  return std::nullopt;
}

bool equals_nocase(std::string_view a, std::string_view b) { return a.size() == b.size() && starts_with_nocase(a, b); }

// A text value as written, its escapes undone and nothing else changed: libical trims the
// blanks at both ends, which are part of the value. An escape that iCalendar does not
// define is kept as written.
std::string unescape_text(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char next = v[i + 1];
    if (next == 'n' || next == 'N') {
      out += '\n';
    } else if (next == '\\' || next == ';' || next == ',' || next == '"') {
      out += next;
    } else {
      out += '\\';
      continue;
    }
    ++i;
  }
  return out;
}

// The title, notes and location of a VEVENT's text (unfolded lines), read from its own lines,
// not those of a component inside it (an alarm has a description of its own).
struct EventTexts {
  std::optional<std::string> summary, description, location;
};

EventTexts event_texts(std::string_view component) {
  EventTexts out;
  int depth = 0;
  while (!component.empty()) {
    const std::size_t eol = component.find("\r\n");
    const std::string_view line = component.substr(0, eol);
    component = eol == std::string_view::npos ? std::string_view() : component.substr(eol + 2);
    if (starts_with_nocase(line, "BEGIN:")) {
      ++depth;
      continue;
    }
    if (starts_with_nocase(line, "END:")) {
      --depth;
      continue;
    }
    if (depth != 1) continue;
    auto l = split_line(line);
    if (!l) continue;
    std::optional<std::string>* slot = equals_nocase(l->name, "SUMMARY")       ? &out.summary
                                       : equals_nocase(l->name, "DESCRIPTION") ? &out.description
                                       : equals_nocase(l->name, "LOCATION")    ? &out.location
                                                                               : nullptr;
    if (slot && !*slot) *slot = unescape_text(l->value);
  }
  return out;
}

// The calendar's own name, from one line of the calendar's properties, whatever parameters
// (such as VALUE=TEXT) it carries.
std::optional<std::string> calendar_name(const std::string& line) {
  auto l = split_line(line);
  if (!l || !equals_nocase(l->name, "X-WR-CALNAME")) return std::nullopt;
  std::string name = unescape_text(l->value);
  if (name.empty()) return std::nullopt;
  return name;
}

// ---- a calendar file, a line at a time

// Reads a file through a buffer of fixed size and hands out its content lines with their
// folded continuations joined, so that a large file is never held whole.
class LineReader {
 public:
  LineReader() = default;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  // False, with the reason, when the file cannot be read or is larger than `cap`.
  bool open(const fs::path& p, std::size_t cap, std::string& why) {
    fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      why = "cannot be read";
      return false;
    }
    cap_ = cap;
    if (static_cast<std::uintmax_t>(st.st_size) > cap) {
      why = too_large_text();
      return false;
    }
    return true;
  }
  bool rewind() {
    pos_ = len_ = total_ = 0;
    eof_ = failed_ = over_cap_ = have_ahead_ = false;
    return ::lseek(fd_, 0, SEEK_SET) == 0;
  }
  // The next content line, without its line break. False at the end of the file, and when
  // the read failed or the file grew past the cap meanwhile (failed()).
  bool next(std::string& line) {
    if (!have_ahead_ && !physical(ahead_)) return false;
    line.swap(ahead_);
    have_ahead_ = false;
    while (physical(ahead_)) {
      if (!ahead_.empty() && (ahead_[0] == ' ' || ahead_[0] == '\t')) {
        line.append(ahead_, 1, std::string::npos);
        continue;
      }
      have_ahead_ = true;
      break;
    }
    return !failed_;
  }
  bool failed() const { return failed_; }
  std::string why() const { return over_cap_ ? too_large_text() : "cannot be read"; }

 private:
  std::string too_large_text() const { return "larger than " + std::to_string(cap_) + " bytes"; }

  // One line as stored, its CR LF or LF taken off.
  bool physical(std::string& out) {
    out.clear();
    bool any = false;
    for (;;) {
      if (pos_ == len_) {
        if (eof_) return any;
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          eof_ = true;
          failed_ = n < 0;
          if (failed_) return false;
          continue;
        }
        total_ += static_cast<std::size_t>(n);
        if (total_ > cap_) {
          eof_ = failed_ = over_cap_ = true;
          return false;
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      any = true;
      const char* start = buffer_.data() + pos_;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      if (!nl) {
        out.append(start, len_ - pos_);
        pos_ = len_;
        continue;
      }
      out.append(start, static_cast<std::size_t>(nl - start));
      pos_ += static_cast<std::size_t>(nl - start) + 1;
      if (!out.empty() && out.back() == '\r') out.pop_back();
      return true;
    }
  }

  int fd_ = -1;
  std::size_t cap_ = 0;
  std::array<char, 64 * 1024> buffer_{};
  std::size_t pos_ = 0, len_ = 0, total_ = 0;
  bool eof_ = false, failed_ = false, over_cap_ = false;
  std::string ahead_;
  bool have_ahead_ = false;
};

enum class Pass { ok, not_calendar, unreadable, stopped };

// One pass over a calendar file: the components of the kinds wanted (at the top of the file
// or in its VCALENDAR) each handed out as one text, and the lines of the VCALENDAR's own
// properties. Other components are passed over without being kept. It ends early, stopped,
// once `stop` is requested.
Pass read_pass(LineReader& in, std::string_view wanted, const std::function<void(const std::string&)>& component,
               const std::function<void(const std::string&)>& property, const std::stop_token& stop) {
  std::string line, block;
  bool started = false, in_calendar = false, keep = false;
  int depth = 0;  // within a component of the file
  auto name_after = [](const std::string& l, std::size_t at) {
    std::string n = l.substr(at);
    while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.pop_back();
    for (char& c : n)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return n;
  };
  while (in.next(line)) {
    if (stop.stop_requested()) return Pass::stopped;
    if (!started) {
      if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);  // a byte-order mark
      if (line.empty()) continue;
      if (!starts_with_nocase(line, "BEGIN:")) return Pass::not_calendar;
      const std::string first = name_after(line, 6);
      if (first != "VCALENDAR" && first != "VEVENT") return Pass::not_calendar;
      started = true;
    }
    const bool begin = starts_with_nocase(line, "BEGIN:");
    const bool end = !begin && starts_with_nocase(line, "END:");
    if (depth > 0) {
      if (keep) {
        block += line;
        block += "\r\n";
      }
      if (begin) ++depth;
      if (end && --depth == 0 && keep) {
        component(block);
        block.clear();
      }
      continue;
    }
    if (begin) {
      const std::string name = name_after(line, 6);
      if (name == "VCALENDAR" && !in_calendar) {
        in_calendar = true;
        continue;
      }
      depth = 1;
      keep = !wanted.empty() && name == wanted;
      if (keep) block = line + "\r\n";
    } else if (end) {
      if (name_after(line, 4) == "VCALENDAR") in_calendar = false;
    } else if (in_calendar && property) {
      property(line);
    }
  }
  if (in.failed()) return Pass::unreadable;
  return started ? Pass::ok : Pass::not_calendar;
}

// ---- events

using Span = std::pair<SystemTime, SystemTime>;

// A repeat rule in another calendar scale than the Gregorian one (RFC 7529): a lunar new year,
// a Hebrew birthday, the first of every lunar month. A rule of years or of months that names
// months and days of the month (or takes them from its start) is walked here on ICU's calendar
// of its scale, with SKIP for a leap month or a day that a year or month lacks. libical's own
// walk of such rules was not used: it counted intervals of years, months and days from
// elsewhere than the start in most scales, took the month before the right one for a missing
// Chinese leap month in a year with another, gave dates of leap months in years without them
// for weekdays, and looked for a day no month has (the 31st of an Umm al-Qura month) without
// end.
struct ScaledRule {
  const char* scale = nullptr;  // ICU's name
  bool yearly = true;
  std::int64_t interval = 1;
  std::uint64_t count = 0;
  std::vector<std::pair<int, bool>> months;  // BYMONTH: a month, and whether it is the leap one
  std::vector<int> days;                     // BYMONTHDAY
  icalrecurrencetype_skip skip = ICAL_SKIP_OMIT;
};

// A repeat rule as the walk reads it, and the instant it ends at, when it has one.
struct Repeat {
  recurrence::Rule rule;
  std::optional<SystemTime> until;
  std::optional<ScaledRule> scaled;  // walked on its scale's calendar instead of `rule`
};

// A repeat rule as libical reads it; the name of its calendar scale is the reader's to free.
class IcalRule {
 public:
  explicit IcalRule(const char* text) : r_(icalrecurrencetype_from_string(text)) {}
  ~IcalRule() { std::free(r_.rscale); }
  IcalRule(const IcalRule&) = delete;
  IcalRule& operator=(const IcalRule&) = delete;
  const icalrecurrencetype& operator*() const { return r_; }
  const icalrecurrencetype* operator->() const { return &r_; }

 private:
  icalrecurrencetype r_;
};

// The calendar scales whose repeats are read, with what their months hold: a rule that names a
// day or a month beyond them is refused. The Japanese, Buddhist, Taiwanese and ISO calendars
// have the Gregorian months and days, so their repeats are the Gregorian ones. Not the Korean
// calendar: ICU (72) keeps the new moons it has worked out in caches that its Chinese and Korean
// calendars share, though the two count days in zones an hour apart, so a Korean series read
// once moved later Chinese dates of the process by a day where the two differ, and the other
// way round.
struct Scale {
  const char* name;
  int month_days, months;
  bool leap_months, gregorian_days;
};
constexpr Scale SCALES[] = {
    {"gregorian", 31, 12, false, true},      {"japanese", 31, 12, false, true},
    {"buddhist", 31, 12, false, true},       {"roc", 31, 12, false, true},
    {"iso8601", 31, 12, false, true},        {"chinese", 30, 12, true, false},
    {"hebrew", 30, 12, true, false},         {"islamic", 30, 12, false, false},
    {"islamic-civil", 30, 12, false, false}, {"islamic-umalqura", 30, 12, false, false},
    {"islamic-tbla", 30, 12, false, false},  {"islamic-rgsa", 30, 12, false, false},
    {"persian", 31, 12, false, false},       {"indian", 31, 12, false, false},
    {"ethiopic", 30, 13, false, false},      {"ethiopic-amete-alem", 30, 13, false, false},
    {"coptic", 30, 13, false, false},
};

const Scale* scale_of(const char* name) {
  for (const Scale& s : SCALES)
    if (strcasecmp(s.name, name) == 0) return &s;
  return nullptr;
}

// One VEVENT as the rest of the read needs it, kept without its component.
struct Parsed {
  std::string uid;
  std::string title;
  std::optional<std::string> notes;
  std::optional<std::string> location;
  Local local = Local::here();  // how its start, and the times of its repeats, become instants
  Wall wall = 0;                // its start on that clock
  bool all_day = false;
  bool cancelled = false;
  SystemTime start;
  // The end, relative to the start: whole days for all-day events (so that a change of
  // daylight-saving time does not move it off midnight), seconds otherwise.
  int days = 0;
  seconds length{0};
  std::optional<SystemTime> recurrence_id;
  bool this_and_future = false;  // the override stands for its occurrence and every later one
  std::vector<Repeat> repeats;
  std::size_t bad_rules = 0;  // repeat rules that could not be read
  std::vector<SystemTime> exdates;
  std::vector<Span> rdates;  // extra occurrences, each with its end
  bool repeating() const { return !repeats.empty() || bad_rules > 0 || !rdates.empty(); }
};

// The end of an occurrence of `p` that starts at wall-clock time `w`, instant `start`.
SystemTime end_of(const Parsed& p, Wall w, SystemTime start) {
  if (p.all_day) {
    if (auto e = instant_of(p.local, w + p.days * DAY)) return *e;
  }
  return moved_by(start, p.length);
}

template <std::size_t N>
std::vector<int> parts_of(const short (&by)[N]) {
  std::vector<int> out;
  for (std::size_t i = 0; i < N && by[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) out.push_back(by[i]);
  return out;
}

// 0 Monday ... 6 Sunday, from libical's 1 Sunday ... 7 Saturday; -1 for none.
int weekday_of(int ical) { return ical >= 1 && ical <= 7 ? (ical + 5) % 7 : -1; }

// A repeat rule as written; none when it does not parse or counts in a calendar scale that
// libical does not know.
std::optional<Repeat> repeat_of(const char* text, const Local& local) {
  const IcalRule parsed(text);
  const icalrecurrencetype& r = *parsed;
  using recurrence::Freq;
  Repeat out;
  switch (r.freq) {
    case ICAL_SECONDLY_RECURRENCE: out.rule.freq = Freq::secondly; break;
    case ICAL_MINUTELY_RECURRENCE: out.rule.freq = Freq::minutely; break;
    case ICAL_HOURLY_RECURRENCE: out.rule.freq = Freq::hourly; break;
    case ICAL_DAILY_RECURRENCE: out.rule.freq = Freq::daily; break;
    case ICAL_WEEKLY_RECURRENCE: out.rule.freq = Freq::weekly; break;
    case ICAL_MONTHLY_RECURRENCE: out.rule.freq = Freq::monthly; break;
    case ICAL_YEARLY_RECURRENCE: out.rule.freq = Freq::yearly; break;
    default: return std::nullopt;
  }
  if (!icaltime_is_null_time(r.until)) out.until = to_instant(r.until, local);
  if (r.rscale && *r.rscale) {
    const Scale* scale = scale_of(r.rscale);
    if (!scale) return std::nullopt;
    auto none = [](const short* by) { return by[0] == ICAL_RECURRENCE_ARRAY_MAX; };
    const bool dated = none(r.by_second) && none(r.by_minute) && none(r.by_hour) && none(r.by_day) &&
                       none(r.by_year_day) && none(r.by_week_no) && none(r.by_set_pos);
    const bool of_dates = dated && (r.freq == ICAL_YEARLY_RECURRENCE || r.freq == ICAL_MONTHLY_RECURRENCE);
    if (of_dates && (!scale->gregorian_days || r.skip != ICAL_SKIP_OMIT)) {
      ScaledRule scaled;
      scaled.scale = scale->gregorian_days ? "gregorian" : scale->name;  // eras number only the years
      scaled.yearly = r.freq == ICAL_YEARLY_RECURRENCE;
      scaled.interval = std::max(1, static_cast<int>(r.interval));
      scaled.count = r.count > 0 ? static_cast<std::uint64_t>(r.count) : 0;
      scaled.skip = r.skip == ICAL_SKIP_BACKWARD || r.skip == ICAL_SKIP_FORWARD ? r.skip : ICAL_SKIP_OMIT;
      for (int v : parts_of(r.by_month)) {
        const int month = icalrecurrencetype_month_month(static_cast<short>(v));
        const bool leap = icalrecurrencetype_month_is_leap(static_cast<short>(v));
        // The Hebrew calendar's one leap month is the 5th's (Adar I).
        if (month < 1 || month > scale->months ||
            (leap && (!scale->leap_months || (strcmp(scale->name, "hebrew") == 0 && month != 5))))
          return std::nullopt;
        scaled.months.emplace_back(month, leap);
      }
      for (int v : parts_of(r.by_month_day)) {
        if (v == 0 || std::abs(v) > scale->month_days) return std::nullopt;
        scaled.days.push_back(v);
      }
      out.scaled = std::move(scaled);
      return out;
    }
    // Days, weeks and what is shorter are the same in every scale; a Gregorian one is read by
    // the Gregorian walk, a day that a month lacks left out. Anything else in another scale
    // (weekdays of lunar months, days of its year) is not read.
    const bool scale_free = none(r.by_month) && none(r.by_month_day) && none(r.by_year_day) && none(r.by_week_no) &&
                            r.freq != ICAL_YEARLY_RECURRENCE && r.freq != ICAL_MONTHLY_RECURRENCE;
    if (!scale->gregorian_days && !scale_free) return std::nullopt;
  }
  out.rule.interval = std::max(1, static_cast<int>(r.interval));
  out.rule.count = r.count > 0 ? static_cast<std::uint64_t>(r.count) : 0;
  out.rule.seconds = parts_of(r.by_second);
  out.rule.minutes = parts_of(r.by_minute);
  out.rule.hours = parts_of(r.by_hour);
  out.rule.month_days = parts_of(r.by_month_day);
  out.rule.year_days = parts_of(r.by_year_day);
  out.rule.week_numbers = parts_of(r.by_week_no);
  out.rule.positions = parts_of(r.by_set_pos);
  for (int v : parts_of(r.by_day)) {
    const int day = weekday_of(icalrecurrencetype_day_day_of_week(static_cast<short>(v)));
    if (day >= 0) out.rule.days.push_back({day, icalrecurrencetype_day_position(static_cast<short>(v))});
  }
  for (int v : parts_of(r.by_month)) {
    if (icalrecurrencetype_month_is_leap(static_cast<short>(v))) continue;
    out.rule.months.push_back(icalrecurrencetype_month_month(static_cast<short>(v)));
  }
  out.rule.week_start = std::max(0, weekday_of(r.week_start));
  return out;
}

// The days of a calendar scale as ICU counts them: dates by day number (days since 1970-01-01)
// and back, months numbered as RFC 7529 numbers them.
class ScaleCalendar {
 public:
  struct Fields {
    int year, month, day;  // the year as ICU extends it, the month from 1
    bool leap;             // the leap month of its number
  };

  explicit ScaleCalendar(const char* scale) : hebrew_(strcmp(scale, "hebrew") == 0) {
    UErrorCode status = U_ZERO_ERROR;
    const std::string locale = std::string("en@calendar=") + scale;
    calendar_.reset(
        icu::Calendar::createInstance(icu::TimeZone::getGMT()->clone(), icu::Locale(locale.c_str()), status));
    if (U_FAILURE(status)) calendar_.reset();
  }
  explicit operator bool() const { return calendar_ != nullptr; }

  std::optional<Fields> fields(std::int64_t day) {
    UErrorCode status = U_ZERO_ERROR;
    calendar_->setTime(static_cast<UDate>(day) * 86400000.0, status);
    const int index = calendar_->get(UCAL_MONTH, status);
    Fields f{calendar_->get(UCAL_EXTENDED_YEAR, status), index + 1, calendar_->get(UCAL_DATE, status),
             calendar_->get(UCAL_IS_LEAP_MONTH, status) != 0};
    if (hebrew_) {
      // ICU counts Adar I (RFC 7529's 5L) as a month of its own between Shevat and Adar.
      f.leap = index == 5;
      f.month = index < 5 ? index + 1 : index == 5 ? 5 : index;
    }
    if (U_FAILURE(status)) return std::nullopt;
    return f;
  }
  // The day of the first of a month of a year; none when the year has no such month (a leap
  // month it lacks).
  std::optional<std::int64_t> first_day(int year, int month, bool leap) {
    const int index = hebrew_ ? (leap ? 5 : month <= 5 ? month - 1 : month) : month - 1;
    UErrorCode status = U_ZERO_ERROR;
    calendar_->clear();
    calendar_->set(UCAL_EXTENDED_YEAR, year);
    calendar_->set(UCAL_MONTH, index);
    if (!hebrew_) calendar_->set(UCAL_IS_LEAP_MONTH, leap ? 1 : 0);
    calendar_->set(UCAL_DATE, 1);
    const UDate t = calendar_->getTime(status);
    // ICU reads a month that the year lacks as another.
    if (U_FAILURE(status) || calendar_->get(UCAL_MONTH, status) != index || calendar_->get(UCAL_DATE, status) != 1 ||
        (!hebrew_ && (calendar_->get(UCAL_IS_LEAP_MONTH, status) != 0) != leap) || U_FAILURE(status))
      return std::nullopt;
    return static_cast<std::int64_t>(std::floor(t / 86400000.0));
  }
  // The first of the month `n` months after the month that begins on `first`, leap months counted.
  std::optional<std::int64_t> month_after(std::int64_t first, std::int64_t n) {
    UErrorCode status = U_ZERO_ERROR;
    calendar_->setTime(static_cast<UDate>(first) * 86400000.0, status);
    calendar_->add(UCAL_MONTH, static_cast<std::int32_t>(n), status);
    // Setting the day again would have ICU resolve the month from fields it has not updated.
    const UDate t = calendar_->getTime(status);
    const int day = calendar_->get(UCAL_DATE, status);
    if (U_FAILURE(status)) return std::nullopt;
    return static_cast<std::int64_t>(std::floor(t / 86400000.0)) - (day - 1);
  }
  std::optional<std::int64_t> months_between(std::int64_t first, std::int64_t later_first) {
    UErrorCode status = U_ZERO_ERROR;
    calendar_->setTime(static_cast<UDate>(first) * 86400000.0, status);
    const std::int32_t n = calendar_->fieldDifference(static_cast<UDate>(later_first) * 86400000.0, UCAL_MONTH, status);
    if (U_FAILURE(status)) return std::nullopt;
    return n;
  }
  // Its days, up to the first of the next month (ICU's largest day of a Chinese leap month is
  // that of the month of its number).
  int month_length(std::int64_t first) {
    const auto next = month_after(first, 1);
    return next && *next > first && *next - first <= 31 ? static_cast<int>(*next - first) : 29;
  }

 private:
  bool hebrew_;
  std::unique_ptr<icu::Calendar> calendar_;
};

// The occurrences of a rule of another scale in [from, to), handed out as recurrence::expand
// hands out its own: in order, every one from the series' start counted toward `max_steps`,
// `go_on` asked once a period. Without a count the walk begins a period before `from`.
recurrence::End expand_scaled(const ScaledRule& rule, Wall start, Wall from, Wall to, std::uint64_t max_steps,
                              const std::function<bool(Wall)>& take, const std::function<bool()>& go_on) {
  using recurrence::End;
  if (from >= to) return End::walked;
  ScaleCalendar calendar(rule.scale);
  const std::int64_t start_day = floor_div(start, DAY), time = start - start_day * DAY;
  const std::int64_t from_day = floor_div(from, DAY), last_day = floor_div(to - 1, DAY);
  const auto begun = calendar ? calendar.fields(start_day) : std::nullopt;
  if (!begun) return End::walked;
  // A rule that names no day takes its start's day; a rule of years that names neither months
  // nor days takes its start's month, one that names days but no month has them in every month.
  std::vector<std::pair<int, bool>> months = rule.months;
  if (months.empty() && rule.yearly && rule.days.empty()) months = {{begun->month, begun->leap}};
  const std::vector<int> days = rule.days.empty() ? std::vector<int>{begun->day} : rule.days;

  // The day a named day of the month that begins on `first` falls on, as SKIP moves a day the
  // month lacks: to its last day (BACKWARD) or the first of the next (FORWARD).
  auto day_in = [&](std::int64_t first, int length, int d) -> std::optional<std::int64_t> {
    const int n = d > 0 ? d : length + d + 1;
    if (n >= 1 && n <= length) return first + n - 1;
    if (rule.skip == ICAL_SKIP_BACKWARD) return d > 0 ? first + length - 1 : first - 1;
    if (rule.skip == ICAL_SKIP_FORWARD) return d > 0 ? first + length : first;
    return std::nullopt;
  };
  std::uint64_t counted = 0;
  std::int64_t last_taken = std::numeric_limits<std::int64_t>::min();
  std::vector<std::int64_t> found;
  // The occurrences of one period, in order; an end of the walk, or none to go on.
  auto hand_out = [&]() -> std::optional<End> {
    std::sort(found.begin(), found.end());
    for (std::int64_t day : found) {
      const Wall w = day * DAY + time;
      if (day <= last_taken || w < start) continue;  // twice (a moved day), or before the start
      last_taken = day;
      if (w >= to) return End::walked;
      if (rule.count && counted >= rule.count) return End::count;
      ++counted;
      if (counted > max_steps) return End::too_many_steps;
      if (w >= from && !take(w)) return End::taken;
    }
    return std::nullopt;
  };
  // The named days of the month that begins on `first`, as SKIP places them.
  auto add_days = [&](std::int64_t first) {
    const int length = calendar.month_length(first);
    for (int d : days)
      if (auto day = day_in(first, length, d)) found.push_back(*day);
  };

  if (rule.yearly) {
    std::int64_t k = 0;
    if (!rule.count)
      if (auto f = calendar.fields(from_day))
        k = std::max<std::int64_t>(0, (f->year - begun->year) / rule.interval - 1);
    for (;; ++k) {
      if (!go_on()) return End::abandoned;
      const int year = static_cast<int>(begun->year + k * rule.interval);
      const auto year_first = calendar.first_day(year, 1, false);
      if (!year_first || *year_first > last_day) return End::walked;
      found.clear();
      if (months.empty()) {
        // Every month of the year, leap months too.
        const auto next_year = calendar.first_day(year + 1, 1, false);
        for (std::int64_t j = 0; j < 14; ++j) {
          const auto first = calendar.month_after(*year_first, j);
          if (!first || (next_year && *first >= *next_year)) break;
          add_days(*first);
        }
      }
      for (auto [month, leap] : months) {
        auto first = calendar.first_day(year, month, leap);
        // A leap month that the year lacks: the month of its number, or the next.
        if (!first && leap && rule.skip == ICAL_SKIP_BACKWARD) first = calendar.first_day(year, month, false);
        if (!first && leap && rule.skip == ICAL_SKIP_FORWARD) {
          first = calendar.first_day(year, month + 1, false);
          if (!first) first = calendar.first_day(year + 1, 1, false);
        }
        if (first) add_days(*first);
      }
      if (auto end = hand_out()) return *end;
    }
  }
  const std::int64_t start_month = start_day - (begun->day - 1);
  std::int64_t k = 0;
  if (!rule.count) {
    const auto at_from = calendar.fields(from_day);
    const auto n = at_from ? calendar.months_between(start_month, from_day - (at_from->day - 1)) : std::nullopt;
    if (n) k = std::max<std::int64_t>(0, *n / rule.interval - 1);
  }
  for (;; ++k) {
    if (!go_on()) return End::abandoned;
    const auto first = calendar.month_after(start_month, k * rule.interval);
    if (!first || *first > last_day) return End::walked;
    const auto f = calendar.fields(*first);
    if (!f) return End::walked;
    if (!months.empty() && std::find(months.begin(), months.end(), std::pair{f->month, f->leap}) == months.end())
      continue;
    found.clear();
    add_days(*first);
    if (auto end = hand_out()) return *end;
  }
}

std::optional<Parsed> parse_event(icalcomponent* event, std::string_view text, icalcomponent* zones) {
  Parsed p;
  const char* uid = icalcomponent_get_uid(event);
  p.uid = uid ? uid : "";
  icalproperty* start_prop = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
  if (!start_prop) return std::nullopt;
  const icaltimetype dtstart = icalproperty_get_dtstart(start_prop);
  const auto wall = wall_of(dtstart);
  if (!wall) return std::nullopt;
  p.all_day = icaltime_is_date(dtstart);
  p.local = local_of(dtstart, zone_of(start_prop, zones));
  p.wall = *wall;
  auto start = instant_of(p.local, p.wall);
  if (!start) return std::nullopt;
  p.start = *start;
  if (icalproperty* end_prop = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY)) {
    const icaltimetype dtend = icalproperty_get_dtend(end_prop);
    if (p.all_day) {
      p.days = 1;
      if (icaltime_is_date(dtend)) {
        if (auto e = wall_of(dtend)) p.days = std::max<int>(1, static_cast<int>((*e - p.wall) / DAY));
      } else if (auto e = to_instant(dtend, zone_of(end_prop, zones))) {
        // Whole local days, rounded, so that a change of daylight-saving time counts no hour.
        p.days = std::max(1, static_cast<int>((seconds_between(p.start, *e).count() / 3600 + 12) / 24));
      }
    } else if (auto e = to_instant(dtend, zone_of(end_prop, zones))) {
      p.length = std::max(seconds(0), seconds_between(p.start, *e));
    }
  } else if (icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY)) {
    const int secs = icaldurationtype_as_int(icalcomponent_get_duration(event));
    if (p.all_day) {
      p.days = std::max(1, secs / 86400);
    } else {
      p.length = seconds(std::max(0, secs));
    }
  } else if (p.all_day) {
    p.days = 1;
  }
  EventTexts texts = event_texts(text);
  p.title = std::move(texts.summary).value_or("");
  p.notes = std::move(texts.description);
  p.location = std::move(texts.location);
  p.cancelled = icalcomponent_get_status(event) == ICAL_STATUS_CANCELLED;
  if (icalproperty* rid = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY)) {
    p.recurrence_id = to_instant(icalproperty_get_recurrenceid(rid), zone_of(rid, zones));
    if (!p.recurrence_id) return std::nullopt;
    if (icalparameter* range = icalproperty_get_first_parameter(rid, ICAL_RANGE_PARAMETER))
      p.this_and_future = icalparameter_get_range(range) == ICAL_RANGE_THISANDFUTURE;
    return p;  // one occurrence (and maybe the later ones), standing for its series' own
  }
  for (icalproperty* rr = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY); rr;
       rr = icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY)) {
    const char* rule = icalproperty_get_value_as_string(rr);
    auto r = rule ? repeat_of(rule, p.local) : std::nullopt;
    if (r) {
      p.repeats.push_back(std::move(*r));
    } else {
      ++p.bad_rules;
    }
  }
  for (icalproperty* x = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); x;
       x = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY)) {
    if (auto at = to_instant(icalproperty_get_exdate(x), zone_of(x, zones))) p.exdates.push_back(*at);
  }
  // Extra occurrences: a date, a date and time, or a period (its start and its end or
  // length), each read in the zone of its own line.
  for (icalproperty* rd = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY); rd;
       rd = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
    const icaldatetimeperiodtype v = icalproperty_get_rdate(rd);
    const Local zone = zone_of(rd, zones);
    if (!icaltime_is_null_time(v.time)) {
      auto s = to_instant(v.time, zone);
      if (!s) continue;
      SystemTime e = moved_by(*s, p.length);
      if (p.all_day) {
        const auto w = wall_of(v.time);
        auto d = w ? instant_of(Local::here(), floor_div(*w, DAY) * DAY + p.days * DAY) : std::nullopt;
        e = d ? std::max(*s, *d) : *s;
      }
      p.rdates.emplace_back(*s, e);
    } else if (!icaltime_is_null_time(v.period.start)) {
      auto s = to_instant(v.period.start, zone);
      if (!s) continue;
      SystemTime e = *s;
      if (!icaltime_is_null_time(v.period.end)) {
        if (auto end = to_instant(v.period.end, zone)) e = std::max(*s, *end);
      } else {
        e = moved_by(*s, seconds(std::max(0, icaldurationtype_as_int(v.period.duration))));
      }
      p.rdates.emplace_back(*s, e);
    }
  }
  return p;
}

EventRecord record_of(const Parsed& p, SystemTime start, SystemTime end) {
  EventRecord r;
  r.id = p.uid;
  r.title = p.title;
  r.notes = p.notes;
  r.location = p.location;
  r.start = start;
  r.end = end;
  r.all_day = p.all_day;
  return r;
}

std::size_t bytes_of(const EventRecord& r) {
  return sizeof(EventRecord) + r.id.size() + r.title.size() + (r.notes ? r.notes->size() : 0) +
         (r.location ? r.location->size() : 0);
}

bool overlaps(SystemTime s, SystemTime e, SystemTime from, SystemTime to) {
  // An event of no length at the start of the range counts, as calendar programs show it.
  return s < to && (e > from || (e == s && s >= from));
}

// One occurrence of a series as the walk finds it: its start in the series, its wall-clock
// time, and its own end when it has one (a period given as an extra date).
using Visit = std::function<bool(SystemTime start, Wall wall, std::optional<SystemTime> end)>;

struct Walked {
  std::optional<std::string> why;  // the series cannot be read within the limits
  bool abandoned = false;          // `go_on` said no
};

// Hands `visit` the occurrences of series `p` that start in [from, to), in the order of each
// rule, then its extra dates; `visit` returns false to stop. The walk of each rule runs on
// the series' wall clock from the range's start (from the series' start when a count limits
// it), and asks `go_on` every so often whether to go on.
Walked walk_series(const Parsed& p, SystemTime from, SystemTime to, const FileStoreLimits& limits,
                   const std::function<bool()>& go_on, const Visit& visit) {
  Walked out;
  // Without a rule that can be read the series still has its start.
  if (p.repeats.empty() && !visit(p.start, p.wall, std::nullopt)) return out;
  // A day to spare at either end, for the offsets of the zone: the instants decide.
  const Wall from_w = p.local.wall(unix_seconds(from)) - DAY;
  const Wall to_w = p.local.wall(unix_seconds(to)) + DAY;
  for (const Repeat& r : p.repeats) {
    Wall end_w = to_w;
    if (r.until) end_w = std::min(end_w, p.local.wall(unix_seconds(*r.until)) + DAY);
    std::optional<Wall> last;
    auto take = [&](Wall w) {
      // A time that does not occur falls on the one after it; a series of days takes days.
      if (p.all_day) w = floor_div(w, DAY) * DAY;
      if (last == w) return true;
      last = w;
      auto s = instant_of(p.local, w);
      if (!s || (r.until && *s > *r.until) || *s < from || *s >= to) return true;
      return visit(*s, w, std::nullopt);
    };
    const recurrence::End end =
        r.scaled
            ? expand_scaled(*r.scaled, p.wall, from_w, end_w, limits.max_steps_per_series, take, go_on)
            : recurrence::expand(r.rule, p.wall, p.all_day, from_w, end_w, limits.max_steps_per_series, take, go_on);
    switch (end) {
      case recurrence::End::too_many_steps:
        out.why = "it has more than " + std::to_string(limits.max_steps_per_series) +
                  " occurrences before the end of the range";
        return out;
      case recurrence::End::abandoned: out.abandoned = true; return out;
      case recurrence::End::taken: return out;
      case recurrence::End::walked:
      case recurrence::End::count: break;
    }
  }
  for (const auto& [s, e] : p.rdates) {
    if (s >= from && s < to && !visit(s, p.local.wall(unix_seconds(s)), e)) return out;
  }
  return out;
}

// How far around the range a zone's changes are kept: the walk of a series looks back an
// event's length (and as far as an override moved its later occurrences) before the range.
constexpr std::int64_t ZONE_MARGIN = 2 * 366 * DAY;
// What of one zone libical is given for a range at most: pieces of observances, and extra
// onsets of one piece. A real zone changes once or twice a year.
constexpr std::size_t MAX_ZONE_PIECES = 4096;
constexpr std::size_t MAX_ZONE_ONSETS = 4096;
// The walks that place the rules of one zone: occurrences of one rule (a yearly rule from year
// 1 to this century has some two thousand), and the days looked at for all of them, in
// thousands (a counted rule is walked from its start, a few hundred thousand days from year 1;
// any other from a few years before the range). A rule past either is left out.
constexpr std::uint64_t MAX_ZONE_RULE_STEPS = 4096;
constexpr std::uint64_t MAX_ZONE_WORK = 1024;

// libical works out a zone's changes from the rules of its observances, year after year from
// each observance's start, on its own walk: a rule of minutes would make millions of changes,
// one whose parts never meet has it look to the end of its years, an observance of 1601 (as
// Outlook and Exchange write every zone) costs four centuries of steps, and a zone of tens of
// thousands of observances as many again. What a range needs of a zone is the observance in
// force at its start and those that begin within it. So each observance is cut into pieces:
// one for its start and extra dates, one for each of its yearly rules. A piece begins at its
// last onset at or before the range's start (for a rule, one of its own occurrences, so its
// later ones are the same; its count less those before), and keeps its extra onsets up to
// the range's end. libical is given, as a zone of their own, the pieces in force at the
// range's start and those that change the zone within it: `from` and `to`, on the zone's wall
// clock, with the margin for the offsets and the walk's look back already added.
Component tamed_zone(icalcomponent* zone, Wall from, Wall to) {
  struct Piece {
    icalcomponent* observance = nullptr;
    icalproperty* rule = nullptr;  // none: the piece of the start and the extra dates
    std::optional<Wall> before;    // the last onset at or before `from`
    std::optional<Wall> within;    // the first onset in (from, to]
    std::uint64_t passed = 0;      // of a rule with a count: its occurrences before the piece's start
    std::vector<Wall> extra;       // of the start's piece: its later onsets up to `to`
    Wall begins() const { return before ? *before : *within; }
    void place(Wall onset, Wall from, Wall to) {
      if (onset <= from) {
        if (!before || onset > *before) before = onset;
      } else if (onset <= to && (!within || onset < *within)) {
        within = onset;
      }
    }
  };
  std::vector<Piece> pieces;
  std::uint64_t work = 0;
  auto go_on = [&] { return ++work <= MAX_ZONE_WORK; };

  // Where a yearly rule of an observance that starts at `start` stands: its occurrences are
  // looked for from a year or two before the range, else (a rule that meets every few years,
  // or ended before the range) from several of its intervals before; a count, which counts from
  // the start, has it walked from there. False: the rule cannot be placed within the limits.
  auto place_rule = [&](Piece& piece, const recurrence::Rule& rule, Wall start, Wall end) {
    const std::int64_t interval = std::min<std::int64_t>(rule.interval, 10000);
    for (const std::int64_t years : {interval + 1, 8 * interval + 8}) {
      const Wall lo = rule.count ? start : std::max(start, std::min(from, end) - years * 366 * DAY);
      piece.before.reset();
      piece.within.reset();
      std::uint64_t seen = 0;
      auto take = [&](Wall w) {
        piece.place(w, from, to);
        if (w <= from) piece.passed = seen;
        ++seen;
        return w <= from;  // the first onset within the range is enough
      };
      const recurrence::End walked =
          recurrence::expand(rule, start, false, lo, end + 1, MAX_ZONE_RULE_STEPS, take, go_on);
      if (walked == recurrence::End::too_many_steps || walked == recurrence::End::abandoned) return false;
      if (!piece.before) piece.passed = seen ? seen - 1 : 0;
      if (piece.before || lo == start) return true;
    }
    return true;
  };

  for (icalcomponent* o = icalcomponent_get_first_component(zone, ICAL_ANY_COMPONENT); o;
       o = icalcomponent_get_next_component(zone, ICAL_ANY_COMPONENT)) {
    const icalcomponent_kind kind = icalcomponent_isa(o);
    if (kind != ICAL_XSTANDARD_COMPONENT && kind != ICAL_XDAYLIGHT_COMPONENT) continue;
    const auto start = history_wall_of(icalcomponent_get_dtstart(o));
    if (!start) continue;
    Piece dates;
    dates.observance = o;
    dates.place(*start, from, to);
    for (icalproperty* rd = icalcomponent_get_first_property(o, ICAL_RDATE_PROPERTY); rd;
         rd = icalcomponent_get_next_property(o, ICAL_RDATE_PROPERTY)) {
      const icaldatetimeperiodtype v = icalproperty_get_rdate(rd);
      if (auto w = history_wall_of(icaltime_is_null_time(v.time) ? v.period.start : v.time)) {
        dates.place(*w, from, to);
        if (*w > from && *w <= to) dates.extra.push_back(*w);
      }
    }
    if (dates.before || dates.within) {
      auto& extra = dates.extra;
      std::sort(extra.begin(), extra.end());
      extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
      extra.erase(extra.begin(), std::upper_bound(extra.begin(), extra.end(), dates.begins()));
      if (extra.size() > MAX_ZONE_ONSETS) extra.resize(MAX_ZONE_ONSETS);
      extra.shrink_to_fit();
      pieces.push_back(std::move(dates));
    }
    for (icalproperty* rr = icalcomponent_get_first_property(o, ICAL_RRULE_PROPERTY); rr && work <= MAX_ZONE_WORK;
         rr = icalcomponent_get_next_property(o, ICAL_RRULE_PROPERTY)) {
      const char* text = icalproperty_get_value_as_string(rr);
      auto rule = text ? repeat_of(text, Local::utc()) : std::nullopt;
      if (!rule || rule->scaled || rule->rule.freq != recurrence::Freq::yearly) continue;
      Wall end = to;
      if (const IcalRule written(text); !icaltime_is_null_time(written->until)) {
        // The end is often written in UTC, the onsets on the zone's clock: a day's grace keeps
        // the last onset, which the rule, handed on whole, ends at itself.
        const auto until = history_wall_of(written->until);
        if (!until) continue;
        end = std::min(end, *until + DAY);
      }
      Piece piece;
      piece.observance = o;
      piece.rule = rr;
      if (place_rule(piece, rule->rule, *start, end) && (piece.before || piece.within))
        pieces.push_back(std::move(piece));
    }
  }

  // The pieces in force at the range's start (the latest onset before it), then those that
  // change the zone within it, in the order of their changes; when no piece has begun by the
  // range's end, the first to begin, whose offset before it libical reads for earlier times.
  std::optional<Wall> latest;
  for (const Piece& p : pieces)
    if (p.before && (!latest || *p.before > *latest)) latest = p.before;
  std::vector<const Piece*> kept;
  for (const Piece& p : pieces)
    if ((p.before && p.before == latest) || p.within) kept.push_back(&p);
  std::stable_sort(kept.begin(), kept.end(), [&](const Piece* a, const Piece* b) {
    const bool a_first = a->before == latest, b_first = b->before == latest;
    if (a_first != b_first) return a_first;
    return !a_first && *a->within < *b->within;
  });
  if (kept.size() > MAX_ZONE_PIECES) kept.resize(MAX_ZONE_PIECES);

  Component tamed(icalcomponent_new(ICAL_VTIMEZONE_COMPONENT));
  for (icalproperty* prop = icalcomponent_get_first_property(zone, ICAL_ANY_PROPERTY); prop;
       prop = icalcomponent_get_next_property(zone, ICAL_ANY_PROPERTY))
    icalcomponent_add_property(tamed.get(), icalproperty_new_clone(prop));
  for (const Piece* p : kept) {
    // The observance's own properties but its start, rules and extra dates, which the piece sets.
    icalcomponent* c = icalcomponent_new(icalcomponent_isa(p->observance));
    for (icalproperty* prop = icalcomponent_get_first_property(p->observance, ICAL_ANY_PROPERTY); prop;
         prop = icalcomponent_get_next_property(p->observance, ICAL_ANY_PROPERTY)) {
      const icalproperty_kind k = icalproperty_isa(prop);
      if (k != ICAL_DTSTART_PROPERTY && k != ICAL_RRULE_PROPERTY && k != ICAL_RDATE_PROPERTY)
        icalcomponent_add_property(c, icalproperty_new_clone(prop));
    }
    icalcomponent_add_property(c, icalproperty_new_dtstart(ical_of(p->begins(), false)));
    if (p->rule) {
      const IcalRule written(icalproperty_get_value_as_string(p->rule));
      icalrecurrencetype r = *written;
      r.rscale = nullptr;  // Gregorian, which is the default
      if (r.count > 0) r.count -= static_cast<int>(p->passed);
      icalcomponent_add_property(c, icalproperty_new_rrule(r));
    }
    for (Wall w : p->extra) {
      icaldatetimeperiodtype v{};
      v.time = ical_of(w, false);
      v.period = icalperiodtype_null_period();
      icalcomponent_add_property(c, icalproperty_new_rdate(v));
    }
    icalcomponent_add_component(tamed.get(), c);
  }
  return tamed;
}

std::int64_t thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Sorts by start, equal starts kept in their order, in place: a stable sort of the records
// themselves would take a second buffer of them (a hundred thousand occurrences are some
// 20 MB of records).
void sort_by_start(std::vector<EventRecord>& events) {
  std::vector<std::uint32_t> order(events.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return events[a].start < events[b].start; });
  // Place i takes the record at order[i]: each cycle of the permutation is rotated once.
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    EventRecord held = std::move(events[i]);
    std::uint32_t at = i;
    while (order[at] != i) {
      const std::uint32_t from = order[at];
      events[at] = std::move(events[from]);
      order[at] = at;
      at = from;
    }
    events[at] = std::move(held);
    order[at] = at;
  }
}

}  // namespace

fs::path calendar_folder() {
  if (const char* set = std::getenv("TAMBLOR_CALENDAR_DIR"); set && *set) return fs::path(set);
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return fs::path(data) / "evolution" / "calendar";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".local" / "share" / "evolution" / "calendar";
}

FileCalendarStore::FileCalendarStore(fs::path root, FileStoreLimits limits, std::ostream* notes)
    : root_(std::move(root)), limits_(limits), notes_(notes ? notes : &std::cerr) {
  std::error_code ec;
  canonical_root_ = fs::canonical(root_, ec);
}

void FileCalendarStore::note(const std::string& line) { *notes_ << "calendar import: " << line << '\n' << std::flush; }

bool FileCalendarStore::inside_root(const fs::path& p) {
  std::error_code ec;
  const fs::path real = fs::canonical(p, ec);
  if (ec || canonical_root_.empty()) return false;
  auto r = canonical_root_.begin();
  auto q = real.begin();
  for (; r != canonical_root_.end(); ++r, ++q) {
    if (q == real.end() || *q != *r) return false;
  }
  return true;
}

std::vector<fs::path> FileCalendarStore::entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  std::size_t seen = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (++seen > limits_.max_entries_per_folder) {
      note("more than " + std::to_string(limits_.max_entries_per_folder) + " entries in " + folder.string() +
           "; the rest are not read");
      break;
    }
    const fs::path p = it->path();
    if (p.filename().string().starts_with(".")) continue;
    if (it->is_symlink(ec) && !inside_root(p)) {
      note("skipped " + p.string() + ": the link leads out of the calendar folder");
      continue;
    }
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> FileCalendarStore::ics_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& p : entries(folder)) {
    if (has_suffix(p.filename().string(), ".ics") && fs::is_regular_file(p, ec)) out.push_back(p);
  }
  return out;
}

namespace {

// The first line of a small metadata file, at most 1 KiB of it.
std::string first_line_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string line(1024, '\0');
  in.read(line.data(), static_cast<std::streamsize>(line.size()));
  line.resize(static_cast<std::size_t>(in.gcount()));
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

bool writable(const fs::path& p) { return ::access(p.c_str(), W_OK) == 0; }

}  // namespace

// Listing the calendars reads lines, not components: it needs no turn with libical.
base::Result<std::vector<CalendarRecord>> FileCalendarStore::calendars() {
  if (stop_.stop_requested()) return base::err(STOPPED);
  files_.clear();
  listed_ = true;
  std::vector<CalendarRecord> out;
  std::error_code ec;
  if (!fs::exists(root_, ec)) return out;  // no calendars kept here
  if (!fs::is_directory(root_, ec) || canonical_root_.empty())
    return base::err("The calendar folder " + root_.string() + " is not a readable folder");

  // A title from the calendar's own name, else its file or folder name.
  auto title_of = [&](const std::vector<fs::path>& files, const std::string& fallback) {
    for (const auto& f : files) {
      LineReader in;
      std::string why;
      if (!in.open(f, limits_.max_file_bytes, why)) continue;
      std::optional<std::string> name;
      auto seen = [&](const std::string& line) {
        if (!name) name = calendar_name(line);
      };
      if (read_pass(in, {}, {}, seen, stop_) != Pass::ok) continue;
      return name.value_or(fallback);
    }
    return fallback;
  };
  auto add = [&](const std::string& id, std::string title, std::optional<std::string> source, const fs::path& where,
                 std::vector<fs::path> files) {
    if (out.size() >= limits_.max_calendars) {
      if (out.size() == limits_.max_calendars)
        note("more than " + std::to_string(limits_.max_calendars) + " calendars; the rest are not read");
      return;
    }
    out.push_back({id, std::move(title), std::move(source), writable(where)});
    files_[id] = std::move(files);
  };
  auto folder_calendar = [&](const fs::path& folder, const std::string& id, std::optional<std::string> source) {
    auto files = ics_files(folder);
    if (files.empty()) return false;
    std::string title = fs::exists(folder / "displayname", ec) && inside_root(folder / "displayname")
                            ? first_line_of(folder / "displayname")
                            : std::string();
    if (title.empty()) title = title_of(files, folder.filename().string());
    add(id, std::move(title), std::move(source), folder, std::move(files));
    return true;
  };

  for (const auto& p : entries(root_)) {
    const std::string name = p.filename().string();
    if (fs::is_regular_file(p, ec) && has_suffix(name, ".ics")) {
      add(name, title_of({p}, p.stem().string()), std::nullopt, p, {p});
    } else if (fs::is_directory(p, ec)) {
      if (folder_calendar(p, name, std::nullopt)) continue;
      for (const auto& sub : entries(p)) {
        if (fs::is_directory(sub, ec)) folder_calendar(sub, name + "/" + sub.filename().string(), name);
      }
    }
  }
  if (stop_.stop_requested()) return base::err(STOPPED);
  return out;
}

base::Result<std::vector<EventRecord>> FileCalendarStore::events(const std::string& calendar_id, SystemTime from,
                                                                 SystemTime to) {
  if (stop_.stop_requested()) return base::err(STOPPED);
  if (!listed_) {
    auto listed = calendars();
    if (!listed) return base::err(listed.error());
  }
  auto files = files_.find(calendar_id);
  if (files == files_.end()) return base::err("No calendar " + calendar_id + " in " + root_.string());

  std::vector<EventRecord> out;
  for (const auto& file : files->second) {
    LineReader in;
    std::string why;
    if (!in.open(file, limits_.max_file_bytes, why)) {
      note("skipped " + file.string() + ": " + why);
      continue;
    }
    auto skipped = [&](Pass pass) {
      note("skipped " + file.string() + ": " + (pass == Pass::not_calendar ? "not an iCalendar file" : in.why()));
    };
    // First the file's time zones, which may stand anywhere in it; then its events, one
    // component at a time, each in a turn with libical of its own.
    Component zones;
    {
      Turn turn(stop_);
      if (!turn) return base::err(STOPPED);
      zones.reset(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
    }
    // Freed in a turn of its own, however the file's read ends; what points into it (the
    // zones of the series) goes before.
    struct FreedInTurn {
      Component& c;
      ~FreedInTurn() {
        Turn turn;
        c.reset();
      }
    } free_zones{zones};
    auto zone = [&](const std::string& text) {
      Turn turn(stop_);
      if (!turn) return;  // the pass sees the stop next
      Component z(icalparser_parse_string(text.c_str()));
      if (!z || icalcomponent_isa(z.get()) != ICAL_VTIMEZONE_COMPONENT) return;
      Component tamed = tamed_zone(z.get(), unix_seconds(from) - ZONE_MARGIN, unix_seconds(to) + ZONE_MARGIN);
      z.reset();
      icalcomponent_add_component(zones.get(), tamed.release());
    };
    if (Pass pass = read_pass(in, "VTIMEZONE", zone, {}, stop_); pass != Pass::ok) {
      if (pass == Pass::stopped) return base::err(STOPPED);
      skipped(pass);
      continue;
    }
    if (!in.rewind()) {
      skipped(Pass::unreadable);
      continue;
    }

    std::vector<EventRecord> found;
    std::optional<std::string> failure;
    auto keep = [&](EventRecord r) {
      handed_bytes_ += bytes_of(r);
      if (handed_bytes_ > limits_.max_event_bytes) {
        if (!failure)
          failure = "The events of the range take more than " + std::to_string(limits_.max_event_bytes >> 20) +
                    " MiB; import a shorter range";
        return;
      }
      found.push_back(std::move(r));
    };
    // Overrides of single occurrences, by series and the instant they replace; those that
    // also stand for every later occurrence, by series.
    std::map<std::string, std::set<SystemTime>> replaced;
    std::map<std::string, std::vector<Parsed>> futures;
    std::vector<Parsed> masters;
    auto event = [&](const std::string& text) {
      if (failure) return;
      Turn turn(stop_);
      if (!turn) return;
      Component c(icalparser_parse_string(text.c_str()));
      if (!c || icalcomponent_isa(c.get()) != ICAL_VEVENT_COMPONENT) {
        note("skipped an event of " + file.string() + ": it does not parse");
        return;
      }
      auto p = parse_event(c.get(), text, zones.get());
      if (!p) {
        note("skipped an event of " + file.string() + ": no readable start");
        return;
      }
      if (p->recurrence_id) {
        replaced[p->uid].insert(*p->recurrence_id);
        if (p->this_and_future) futures[p->uid].push_back(*p);
      }
      if (p->repeating() && !p->recurrence_id) {
        if (!p->cancelled) masters.push_back(std::move(*p));
        return;
      }
      if (p->cancelled) return;
      const SystemTime end = end_of(*p, p->wall, p->start);
      if (!overlaps(p->start, end, from, to)) return;
      EventRecord r = record_of(*p, p->start, end);
      r.occurrence = p->recurrence_id;  // an override stands for its occurrence
      keep(std::move(r));
    };
    if (Pass pass = read_pass(in, "VEVENT", event, {}, stop_); pass != Pass::ok) {
      if (pass == Pass::stopped) return base::err(STOPPED);
      skipped(pass);
      continue;
    }

    // A series that cannot be read whole within the limits is left out, with a note; the
    // rest of the range is still imported.
    for (auto& p : masters) {
      if (failure) break;
      Turn turn(stop_);
      if (!turn) return base::err(STOPPED);
      for (std::size_t i = 0; i < p.bad_rules; ++i)
        note("skipped a repeat rule of " + file.string() + ": it does not parse");
      std::set<SystemTime> skip = replaced[p.uid];
      skip.insert(p.exdates.begin(), p.exdates.end());

      // Overrides for this and every later occurrence: each later one moves as its
      // override moved (on the wall clock) and takes its texts and length, or goes with a
      // cancelled one.
      struct Future {
        SystemTime at;
        Wall shift;
        const Parsed* override;
      };
      std::vector<Future> later;
      seconds longest = p.length + days(p.days + 1), ahead{0}, back{0};
      for (const Parsed& f : futures[p.uid]) {
        const Wall shift = p.local.wall(unix_seconds(f.start)) - p.local.wall(unix_seconds(*f.recurrence_id));
        later.push_back({*f.recurrence_id, shift, &f});
        longest = std::max(longest, f.length + days(f.days + 1));
        ahead = std::max(ahead, seconds(shift) + hours(3));
        back = std::min(back, seconds(shift) - hours(3));
      }
      std::sort(later.begin(), later.end(), [](const Future& a, const Future& b) { return a.at < b.at; });

      struct Found {
        SystemTime start, end, original;
        const Parsed* texts;
      };
      std::vector<Found> spans;
      std::optional<std::string> left_out;
      auto visit = [&](SystemTime s, Wall w, std::optional<SystemTime> own_end) {
        if (skip.count(s)) return true;
        const Parsed* texts = &p;
        SystemTime start = s, end = own_end ? *own_end : end_of(p, w, s);
        auto after =
            std::upper_bound(later.begin(), later.end(), s, [](SystemTime t, const Future& f) { return t <= f.at; });
        if (after != later.begin()) {
          const Future& f = *std::prev(after);
          if (f.override->cancelled) return true;
          auto moved = instant_of(p.local, w + f.shift);
          if (!moved) return true;
          start = *moved;
          end = end_of(*f.override, w + f.shift, start);
          texts = f.override;
        }
        if (!overlaps(start, end, from, to)) return true;
        if (spans.size() >= limits_.max_occurrences_per_series) {
          left_out =
              "it has more than " + std::to_string(limits_.max_occurrences_per_series) + " occurrences in the range";
          return false;
        }
        spans.push_back({start, end, s, texts});
        return true;
      };
      // Occurrences that began before the range may still run into it: the walk starts one
      // event length (and a day, for changes of daylight-saving time) before it.
      const std::int64_t began = thread_cpu_ns();
      const std::int64_t budget = duration_cast<nanoseconds>(limits_.max_walk_time_per_series).count();
      auto go_on = [&] { return !stop_.stop_requested() && thread_cpu_ns() - began <= budget; };
      Walked walked = walk_series(p, moved_by(from, -longest - ahead), moved_by(to, -back), limits_, go_on, visit);
      if (walked.abandoned && stop_.stop_requested()) return base::err(STOPPED);
      if (walked.abandoned)
        left_out = "reading its occurrences takes more than " +
                   std::to_string(duration_cast<milliseconds>(limits_.max_walk_time_per_series).count()) + " ms";
      if (walked.why) left_out = walked.why;
      if (left_out) {
        note("left out the repeating event \"" + p.title + "\" of " + file.string() + ": " + *left_out +
             "; import a shorter range to read it");
        continue;
      }
      // Each occurrence once, however many rules and dates give it.
      std::sort(spans.begin(), spans.end(), [](const Found& a, const Found& b) { return a.original < b.original; });
      spans.erase(std::unique(spans.begin(), spans.end(),
                              [](const Found& a, const Found& b) { return a.original == b.original; }),
                  spans.end());
      for (const Found& f : spans) {
        EventRecord r = record_of(*f.texts, f.start, f.end);
        r.occurrence = f.original;
        keep(std::move(r));
      }
    }
    if (failure) return base::err(*failure);
    if (out.empty()) {
      out = std::move(found);
    } else {
      out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
  }
  sort_by_start(out);
  return out;
}

}  // namespace apple_calendar

#include "integrations/apple/calendar_files.h"

#include <fcntl.h>
#include <libical/ical.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

namespace apple_calendar {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono;

// Years whose instants a nanosecond clock holds.
constexpr int FIRST_YEAR = 1678;
constexpr int LAST_YEAR = 2261;

// libical keeps process-wide state (its built-in time zones, its error setting) that two
// threads must not use at once: every read of a store holds this lock. Recursive, because a
// read of events lists the calendars first when nobody has.
std::recursive_mutex& libical_lock() {
  static std::recursive_mutex m;
  return m;
}

struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

struct IteratorFree {
  void operator()(icalrecur_iterator* i) const { icalrecur_iterator_free(i); }
};

// How the wall-clock fields of a value become an instant.
struct Zone {
  icaltimezone* zone = nullptr;  // none: floating or a date, read in the local time zone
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

std::optional<SystemTime> to_instant(icaltimetype t, const Zone& zone) {
  if (icaltime_is_null_time(t) || t.year < FIRST_YEAR || t.year > LAST_YEAR) return std::nullopt;
  std::time_t seconds = 0;
  if (icaltime_is_utc(t)) {
    seconds = icaltime_as_timet_with_zone(t, icaltimezone_get_utc_timezone());
  } else if (zone.zone && !icaltime_is_date(t)) {
    seconds = icaltime_as_timet_with_zone(t, zone.zone);
  } else {
    // Dates and floating times are wall-clock times where the user is.
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    if (!icaltime_is_date(t)) {
      tm.tm_hour = t.hour;
      tm.tm_min = t.minute;
      tm.tm_sec = t.second;
    }
    tm.tm_isdst = -1;
    seconds = std::mktime(&tm);
  }
  // A year in range may still carry days or hours far out of theirs, which the conversion
  // carries into a time the clock cannot hold.
  using std::chrono::duration_cast;
  constexpr auto most = duration_cast<std::chrono::seconds>(SystemTime::duration::max()).count();
  constexpr auto least = duration_cast<std::chrono::seconds>(SystemTime::duration::min()).count();
  if (seconds >= most || seconds <= least) return std::nullopt;
  return system_clock::from_time_t(seconds);
}

// A time value kept beyond the component it was read from: its zone, when it has one, is
// only ever UTC (the zone of its series is kept apart), so that nothing points into a
// component that is gone.
icaltimetype detached(icaltimetype t) {
  t.zone = icaltime_is_utc(t) ? icaltimezone_get_utc_timezone() : nullptr;
  return t;
}

// The zone named by a property's TZID: the file's own VTIMEZONE, else the system's zone of
// that name. Unknown names read as floating times.
Zone zone_of(icalproperty* prop, icalcomponent* zones) {
  const char* tzid = icalproperty_get_parameter_as_string(prop, "TZID");
  if (!tzid) return {};
  if (icaltimezone* z = icalcomponent_get_timezone(zones, tzid)) return {z};
  if (icaltimezone* z = icaltimezone_get_builtin_timezone(tzid)) return {z};
  if (icaltimezone* z = icaltimezone_get_builtin_timezone_from_tzid(tzid)) return {z};
  return {};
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

enum class Pass { ok, not_calendar, unreadable };

// One pass over a calendar file: the components of the kinds wanted (at the top of the file
// or in its VCALENDAR) each handed out as one text, and the lines of the VCALENDAR's own
// properties. Other components are passed over without being kept.
Pass read_pass(LineReader& in, std::string_view wanted, const std::function<void(const std::string&)>& component,
               const std::function<void(const std::string&)>& property) {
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

// One VEVENT as the rest of the read needs it, kept without its component.
struct Parsed {
  std::string uid;
  std::string title;
  std::optional<std::string> notes;
  std::optional<std::string> location;
  icaltimetype dtstart{};
  Zone zone;
  bool all_day = false;
  bool cancelled = false;
  SystemTime start;
  // The end, relative to the start: whole days for all-day events (so that a change of
  // daylight-saving time does not move it off midnight), seconds otherwise.
  int days = 0;
  seconds length{0};
  std::optional<SystemTime> recurrence_id;
  std::vector<std::string> rules;  // its repeat rules, as written
  std::vector<SystemTime> exdates;
  std::vector<icaltimetype> rdates;
  bool repeats() const { return !rules.empty() || !rdates.empty(); }
};

SystemTime end_of(const Parsed& p, icaltimetype occurrence_start, SystemTime start) {
  if (p.all_day) {
    icaltimetype t = occurrence_start;
    icaltime_adjust(&t, p.days, 0, 0, 0);
    if (auto e = to_instant(t, p.zone)) return *e;
  }
  return start + p.length;
}

std::optional<Parsed> parse_event(icalcomponent* event, std::string_view text, icalcomponent* zones) {
  Parsed p;
  const char* uid = icalcomponent_get_uid(event);
  p.uid = uid ? uid : "";
  icalproperty* start_prop = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
  if (!start_prop) return std::nullopt;
  p.dtstart = icalproperty_get_dtstart(start_prop);
  p.zone = zone_of(start_prop, zones);
  p.all_day = icaltime_is_date(p.dtstart);
  auto start = to_instant(p.dtstart, p.zone);
  if (!start) return std::nullopt;
  p.start = *start;
  // The iterator reads the zone of the start; it is the one resolved here (or UTC, or none).
  p.dtstart.zone = icaltime_is_utc(p.dtstart) ? icaltimezone_get_utc_timezone() : p.zone.zone;
  if (icalproperty* end_prop = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY)) {
    icaltimetype dtend = icalproperty_get_dtend(end_prop);
    if (p.all_day) {
      // Whole local days, rounded, so that a change of daylight-saving time counts no hour.
      auto e = to_instant(dtend, p.zone);
      p.days = e ? std::max(1, static_cast<int>((duration_cast<hours>(*e - p.start).count() + 12) / 24)) : 1;
    } else if (auto e = to_instant(dtend, zone_of(end_prop, zones))) {
      p.length = std::max(seconds(0), duration_cast<seconds>(*e - p.start));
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
    return p;  // one occurrence, standing for the one of its series at that instant
  }
  for (icalproperty* rr = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY); rr;
       rr = icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY)) {
    if (const char* text = icalproperty_get_value_as_string(rr)) p.rules.emplace_back(text);
  }
  for (icalproperty* x = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); x;
       x = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY)) {
    if (auto at = to_instant(icalproperty_get_exdate(x), zone_of(x, zones))) p.exdates.push_back(*at);
  }
  for (icalproperty* rd = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY); rd;
       rd = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
    const icaldatetimeperiodtype v = icalproperty_get_rdate(rd);
    if (!icaltime_is_null_time(v.time)) p.rdates.push_back(detached(v.time));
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

// Seconds of a value's wall-clock fields, counted as if they were UTC: the arithmetic that
// the recurrence iterator does on them.
std::int64_t field_seconds(const icaltimetype& t) {
  const auto date =
      sys_days(year_month_day(year(t.year), month(static_cast<unsigned>(t.month)), day(static_cast<unsigned>(t.day))));
  return static_cast<std::int64_t>(date.time_since_epoch().count()) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// The wall-clock time of instant `t` where the series' start is read, in the start's form
// (a date for all-day events), as the iterator compares it with its occurrences.
icaltimetype wall_clock(SystemTime t, const Parsed& p) {
  const std::time_t secs = system_clock::to_time_t(t);
  icaltimetype w = icaltime_null_time();
  if (icaltime_is_utc(p.dtstart)) {
    w = icaltime_from_timet_with_zone(secs, 0, icaltimezone_get_utc_timezone());
  } else if (p.zone.zone && !p.all_day) {
    w = icaltime_from_timet_with_zone(secs, 0, p.zone.zone);
  } else {
    std::tm tm{};
    localtime_r(&secs, &tm);
    w.year = tm.tm_year + 1900;
    w.month = tm.tm_mon + 1;
    w.day = tm.tm_mday;
    w.hour = tm.tm_hour;
    w.minute = tm.tm_min;
    w.second = tm.tm_sec;
  }
  w.zone = p.dtstart.zone;
  w.is_date = p.all_day ? 1 : 0;
  if (p.all_day) w.hour = w.minute = w.second = 0;
  return w;
}

bool has_parts(const short* by) { return by[0] != ICAL_RECURRENCE_ARRAY_MAX; }

bool sub_daily(const icalrecurrencetype& r) {
  return r.freq == ICAL_HOURLY_RECURRENCE || r.freq == ICAL_MINUTELY_RECURRENCE || r.freq == ICAL_SECONDLY_RECURRENCE;
}

// The length of one step of a rule of hours, minutes or seconds.
std::int64_t period_seconds(const icalrecurrencetype& r) {
  const std::int64_t unit = r.freq == ICAL_HOURLY_RECURRENCE ? 3600 : r.freq == ICAL_MINUTELY_RECURRENCE ? 60 : 1;
  return unit * std::max(1, int(r.interval));
}

// A rule of hours, minutes or seconds with nothing but its interval (and an end or a count):
// its occurrences are its first one and every whole number of intervals after it.
bool plain_sub_daily(const icalrecurrencetype& r) {
  return sub_daily(r) && !r.rscale && !has_parts(r.by_second) && !has_parts(r.by_minute) && !has_parts(r.by_hour) &&
         !has_parts(r.by_day) && !has_parts(r.by_month_day) && !has_parts(r.by_year_day) &&
         !has_parts(r.by_week_no) && !has_parts(r.by_month) && !has_parts(r.by_set_pos);
}

using Iterator = std::unique_ptr<icalrecur_iterator, IteratorFree>;

// An iterator of `rule` that begins shortly before `walk_from`, so that a series' age costs
// nothing. Rules of days and longer are set to that start (the iterator keeps the phase of
// their intervals, weeks by their WKST). Rules of hours, minutes and seconds with parts get
// a first occurrence a whole number of intervals after the real one, at least one interval
// before `walk_from`: the iterator steps through the wall-clock fields, so every later
// candidate is the one a walk from the real start meets, and what it yields at that made-up
// start lies before the range. A count counts from the series' first occurrence, so such a
// series is walked from there.
Iterator iterator_from(const icalrecurrencetype& rule, const Parsed& p, SystemTime walk_from) {
  const icaltimetype w = wall_clock(walk_from, p);
  const std::int64_t lead = field_seconds(w) - field_seconds(p.dtstart);
  if (rule.count == 0 && lead > 0 && sub_daily(rule) && !p.all_day) {
    const std::int64_t period = period_seconds(rule);
    if (const std::int64_t whole = lead / period - 1; whole >= 1) {
      icaltimetype moved = p.dtstart;
      const std::int64_t ahead = whole * period;
      icaltime_adjust(&moved, static_cast<int>(ahead / 86400), 0, 0, static_cast<int>(ahead % 86400));
      return Iterator(icalrecur_iterator_new(rule, moved));
    }
  }
  Iterator it(icalrecur_iterator_new(rule, p.dtstart));
  // When the iterator refuses to move, the walk begins at the first occurrence.
  if (it && rule.count == 0 && lead > 0 && !sub_daily(rule)) (void)icalrecur_iterator_set_start(it.get(), w);
  return it;
}

using Span = std::pair<SystemTime, SystemTime>;

// The occurrences of series `p` that overlap [from, to), minus `skip`, appended to `out`
// (unsorted when it has several rules); or why they cannot all be read within the limits.
std::optional<std::string> walk_series(const Parsed& p, const std::set<SystemTime>& skip, SystemTime from,
                                       SystemTime to, const FileStoreLimits& limits, std::vector<Span>& out,
                                       const std::function<void(const std::string&)>& bad_rule) {
  std::optional<std::string> why;
  auto take_at = [&](SystemTime s, SystemTime e) {
    if (why || skip.count(s) || !overlaps(s, e, from, to)) return;
    if (out.size() >= limits.max_occurrences_per_series) {
      why = "it has more than " + std::to_string(limits.max_occurrences_per_series) + " occurrences in the range";
      return;
    }
    out.emplace_back(s, e);
  };
  auto take = [&](icaltimetype t) {
    if (auto s = to_instant(t, p.zone)) take_at(*s, end_of(p, t, *s));
  };
  auto too_many_steps = [&] {
    why = "it has more than " + std::to_string(limits.max_steps_per_series) +
          " occurrences before the end of the range";
  };
  // A repeat rule yields the start itself; extra dates alone do not.
  if (p.rules.empty()) take(p.dtstart);
  // Occurrences that began before the range may still run into it: the walk starts one
  // event length (and a day, for changes of daylight-saving time) before it.
  const SystemTime walk_from = from - p.length - days(p.days + 1);
  for (const auto& text : p.rules) {
    const icalrecurrencetype rule = icalrecurrencetype_from_string(text.c_str());
    if (rule.freq == ICAL_NO_RECURRENCE) {
      bad_rule(text);
      continue;
    }
    if (!p.all_day && plain_sub_daily(rule)) {
      // Every whole interval after the first occurrence (below its count): in elapsed time
      // where the series has a zone (as the iterator counts it, but without its slips where
      // an hour repeats in autumn), on the wall clock where it floats. It starts an interval
      // early, which costs one step and can miss nothing.
      const seconds period(period_seconds(rule));
      const bool floating = !icaltime_is_utc(p.dtstart) && !p.zone.zone;
      const std::int64_t lead = floating ? field_seconds(wall_clock(walk_from, p)) - field_seconds(p.dtstart)
                                         : duration_cast<seconds>(walk_from - p.start).count();
      const std::int64_t first = lead / period.count() - 1;
      std::optional<SystemTime> until;
      if (!icaltime_is_null_time(rule.until)) until = to_instant(detached(rule.until), p.zone);
      std::size_t steps = 0;
      for (std::int64_t k = std::max<std::int64_t>(0, first); !why && (rule.count == 0 || k < rule.count); ++k) {
        const std::int64_t ahead = k * period.count();
        std::optional<SystemTime> s = p.start + seconds(ahead);
        if (floating) {
          icaltimetype t = p.dtstart;
          icaltime_adjust(&t, static_cast<int>(ahead / 86400), 0, 0, static_cast<int>(ahead % 86400));
          s = to_instant(t, p.zone);
        }
        if (!s || *s >= to || (until && *s > *until)) break;
        if (++steps > limits.max_steps_per_series) {
          too_many_steps();
          break;
        }
        take_at(*s, *s + p.length);
      }
      continue;
    }
    Iterator it = iterator_from(rule, p, walk_from);
    if (!it) {
      bad_rule(text);
      continue;
    }
    std::size_t steps = 0;
    for (icaltimetype t = icalrecur_iterator_next(it.get()); !icaltime_is_null_time(t) && !why;
         t = icalrecur_iterator_next(it.get())) {
      if (++steps > limits.max_steps_per_series) {
        too_many_steps();
        break;
      }
      auto s = to_instant(t, p.zone);
      if (!s || *s >= to) break;
      take(t);
    }
  }
  for (const auto& rdate : p.rdates) take(rdate);
  return why;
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

base::Result<std::vector<CalendarRecord>> FileCalendarStore::calendars() {
  std::lock_guard lock(libical_lock());
  icalerror_set_errors_are_fatal(0);  // libical's default may abort the process on a malformed value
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
      if (read_pass(in, {}, {}, seen) != Pass::ok) continue;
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
  return out;
}

base::Result<std::vector<EventRecord>> FileCalendarStore::events(const std::string& calendar_id, SystemTime from,
                                                                 SystemTime to) {
  std::lock_guard lock(libical_lock());
  icalerror_set_errors_are_fatal(0);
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
    // component at a time.
    Component zones(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
    auto zone = [&](const std::string& text) {
      Component z(icalparser_parse_string(text.c_str()));
      if (z && icalcomponent_isa(z.get()) == ICAL_VTIMEZONE_COMPONENT)
        icalcomponent_add_component(zones.get(), z.release());
    };
    if (Pass pass = read_pass(in, "VTIMEZONE", zone, {}); pass != Pass::ok) {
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
    // Overrides of single occurrences, by series and the instant they replace.
    std::map<std::string, std::set<SystemTime>> replaced;
    std::vector<Parsed> masters;
    auto event = [&](const std::string& text) {
      if (failure) return;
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
      if (p->recurrence_id) replaced[p->uid].insert(*p->recurrence_id);
      if (p->repeats() && !p->recurrence_id) {
        if (!p->cancelled) masters.push_back(std::move(*p));
        return;
      }
      if (p->cancelled) return;
      const SystemTime end = end_of(*p, p->dtstart, p->start);
      if (!overlaps(p->start, end, from, to)) return;
      EventRecord r = record_of(*p, p->start, end);
      r.occurrence = p->recurrence_id;  // an override stands for its occurrence
      keep(std::move(r));
    };
    if (Pass pass = read_pass(in, "VEVENT", event, {}); pass != Pass::ok) {
      skipped(pass);
      continue;
    }

    // A series that cannot be read whole is left out, with a note; the rest of the range
    // is still imported.
    std::vector<Span> spans;
    for (const auto& p : masters) {
      if (failure) break;
      std::set<SystemTime> skip = replaced[p.uid];
      skip.insert(p.exdates.begin(), p.exdates.end());
      spans.clear();
      auto bad_rule = [&](const std::string&) { note("skipped a repeat rule of " + file.string() + ": it does not parse"); };
      if (auto why = walk_series(p, skip, from, to, limits_, spans, bad_rule)) {
        note("left out the repeating event \"" + p.title + "\" of " + file.string() + ": " + *why +
             "; import a shorter range to read it");
        continue;
      }
      for (const auto& [s, e] : spans) {
        EventRecord r = record_of(p, s, e);
        r.occurrence = s;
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

#include "integrations/apple/calendar_files.h"

#include <libical/ical.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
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
  return system_clock::from_time_t(seconds);
}

// The zone named by a property's TZID: the file's own VTIMEZONE, else the system's zone of
// that name. Unknown names read as floating times.
Zone zone_of(icalproperty* prop, icalcomponent* root) {
  const char* tzid = icalproperty_get_parameter_as_string(prop, "TZID");
  if (!tzid) return {};
  if (icaltimezone* z = icalcomponent_get_timezone(root, tzid)) return {z};
  if (icaltimezone* z = icaltimezone_get_builtin_timezone(tzid)) return {z};
  if (icaltimezone* z = icaltimezone_get_builtin_timezone_from_tzid(tzid)) return {z};
  return {};
}

std::optional<std::string> text_property(icalcomponent* c, icalproperty_kind kind) {
  icalproperty* p = icalcomponent_get_first_property(c, kind);
  icalvalue* value = p ? icalproperty_get_value(p) : nullptr;
  if (!value || icalvalue_isa(value) != ICAL_TEXT_VALUE) return std::nullopt;
  const char* t = icalvalue_get_text(value);
  return t ? std::optional<std::string>(t) : std::nullopt;
}

std::optional<std::string> calendar_name(icalcomponent* root) {
  for (icalproperty* p = icalcomponent_get_first_property(root, ICAL_X_PROPERTY); p;
       p = icalcomponent_get_next_property(root, ICAL_X_PROPERTY)) {
    const char* name = icalproperty_get_x_name(p);
    const char* value = icalproperty_get_x(p);
    if (name && value && std::string_view(name) == "X-WR-CALNAME" && *value) return std::string(value);
  }
  return std::nullopt;
}

bool cancelled(icalcomponent* event) { return icalcomponent_get_status(event) == ICAL_STATUS_CANCELLED; }

// One VEVENT as the rest of the import needs it.
struct Parsed {
  icalcomponent* event = nullptr;
  std::string uid;
  icaltimetype dtstart{};
  Zone zone;
  bool all_day = false;
  SystemTime start;
  // The end, relative to the start: whole days for all-day events (so that a change of
  // daylight-saving time does not move it off midnight), seconds otherwise.
  int days = 0;
  seconds length{0};
};

SystemTime end_of(const Parsed& p, icaltimetype occurrence_start, SystemTime start) {
  if (p.all_day) {
    icaltimetype t = occurrence_start;
    icaltime_adjust(&t, p.days, 0, 0, 0);
    if (auto e = to_instant(t, p.zone)) return *e;
  }
  return start + p.length;
}

std::optional<Parsed> parse_event(icalcomponent* event, icalcomponent* root) {
  Parsed p;
  p.event = event;
  const char* uid = icalcomponent_get_uid(event);
  p.uid = uid ? uid : "";
  icalproperty* start_prop = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
  if (!start_prop) return std::nullopt;
  p.dtstart = icalproperty_get_dtstart(start_prop);
  p.zone = zone_of(start_prop, root);
  p.all_day = icaltime_is_date(p.dtstart);
  auto start = to_instant(p.dtstart, p.zone);
  if (!start) return std::nullopt;
  p.start = *start;
  if (icalproperty* end_prop = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY)) {
    icaltimetype dtend = icalproperty_get_dtend(end_prop);
    if (p.all_day) {
      // Whole local days, rounded, so that a change of daylight-saving time counts no hour.
      auto e = to_instant(dtend, p.zone);
      p.days = e ? std::max(1, static_cast<int>((duration_cast<hours>(*e - p.start).count() + 12) / 24)) : 1;
    } else if (auto e = to_instant(dtend, zone_of(end_prop, root))) {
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
  return p;
}

EventRecord record_of(const Parsed& p, SystemTime start, SystemTime end) {
  EventRecord r;
  r.id = p.uid;
  r.title = text_property(p.event, ICAL_SUMMARY_PROPERTY).value_or("");
  r.notes = text_property(p.event, ICAL_DESCRIPTION_PROPERTY);
  r.location = text_property(p.event, ICAL_LOCATION_PROPERTY);
  r.start = start;
  r.end = end;
  r.all_day = p.all_day;
  return r;
}

bool overlaps(SystemTime s, SystemTime e, SystemTime from, SystemTime to) {
  // An event of no length at the start of the range counts, as calendar programs show it.
  return s < to && (e > from || (e == s && s >= from));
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
  // libical's default may abort the process on a malformed value.
  icalerror_set_errors_are_fatal(0);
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

// The whole file, or none (too large, unreadable) with the reason.
std::optional<std::string> read_capped(const fs::path& p, std::size_t cap, std::string& why) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    why = "cannot be read";
    return std::nullopt;
  }
  std::string text(cap + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(cap + 1));
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > cap) {
    why = "larger than " + std::to_string(cap) + " bytes";
    return std::nullopt;
  }
  text.resize(got);
  return text;
}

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
      std::string why;
      auto text = read_capped(f, limits_.max_file_bytes, why);
      if (!text) continue;
      Component root(icalparser_parse_string(text->c_str()));
      if (!root) continue;
      if (auto name = calendar_name(root.get())) return *name;
      break;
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
  if (!listed_) {
    auto listed = calendars();
    if (!listed) return base::err(listed.error());
  }
  auto files = files_.find(calendar_id);
  if (files == files_.end()) return base::err("No calendar " + calendar_id + " in " + root_.string());

  std::vector<EventRecord> out;
  for (const auto& file : files->second) {
    std::string why;
    auto text = read_capped(file, limits_.max_file_bytes, why);
    if (!text) {
      note("skipped " + file.string() + ": " + why);
      continue;
    }
    Component root(icalparser_parse_string(text->c_str()));
    if (!root || (icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT &&
                  icalcomponent_isa(root.get()) != ICAL_VEVENT_COMPONENT)) {
      note("skipped " + file.string() + ": not an iCalendar file");
      continue;
    }
    std::vector<icalcomponent*> vevents;
    if (icalcomponent_isa(root.get()) == ICAL_VEVENT_COMPONENT) {
      vevents.push_back(root.get());
    } else {
      for (icalcomponent* c = icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT); c;
           c = icalcomponent_get_next_component(root.get(), ICAL_VEVENT_COMPONENT))
        vevents.push_back(c);
    }

    // Overrides of single occurrences, by series and the instant they replace.
    std::map<std::string, std::set<SystemTime>> replaced;
    std::vector<Parsed> masters, singles;
    for (icalcomponent* c : vevents) {
      auto p = parse_event(c, root.get());
      if (!p) {
        note("skipped an event of " + file.string() + ": no readable start");
        continue;
      }
      if (icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY)) {
        if (auto at = to_instant(icalproperty_get_recurrenceid(rid), zone_of(rid, root.get())))
          replaced[p->uid].insert(*at);
        singles.push_back(*p);  // the override stands for that occurrence
      } else if (icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY) ||
                 icalcomponent_get_first_property(c, ICAL_RDATE_PROPERTY)) {
        masters.push_back(*p);
      } else {
        singles.push_back(*p);
      }
    }

    for (const auto& p : singles) {
      if (cancelled(p.event)) continue;
      const SystemTime end = end_of(p, p.dtstart, p.start);
      if (overlaps(p.start, end, from, to)) out.push_back(record_of(p, p.start, end));
    }

    for (const auto& p : masters) {
      if (cancelled(p.event)) continue;
      std::set<SystemTime> skip = replaced[p.uid];
      for (icalproperty* x = icalcomponent_get_first_property(p.event, ICAL_EXDATE_PROPERTY); x;
           x = icalcomponent_get_next_property(p.event, ICAL_EXDATE_PROPERTY)) {
        if (auto at = to_instant(icalproperty_get_exdate(x), zone_of(x, root.get()))) skip.insert(*at);
      }
      std::size_t in_range = 0;
      bool capped = false;
      auto take = [&](icaltimetype t) {
        auto s = to_instant(t, p.zone);
        if (!s || skip.count(*s)) return;
        const SystemTime e = end_of(p, t, *s);
        if (!overlaps(*s, e, from, to)) return;
        if (++in_range > limits_.max_occurrences_per_series) {
          capped = true;
          return;
        }
        out.push_back(record_of(p, *s, e));
      };
      // A repeat rule yields the start itself; extra dates alone do not.
      if (!icalcomponent_get_first_property(p.event, ICAL_RRULE_PROPERTY)) take(p.dtstart);
      for (icalproperty* rr = icalcomponent_get_first_property(p.event, ICAL_RRULE_PROPERTY); rr;
           rr = icalcomponent_get_next_property(p.event, ICAL_RRULE_PROPERTY)) {
        std::unique_ptr<icalrecur_iterator, IteratorFree> it(
            icalrecur_iterator_new(icalproperty_get_rrule(rr), p.dtstart));
        if (!it) {
          note("skipped a repeat rule of " + file.string() + ": it does not parse");
          continue;
        }
        std::size_t steps = 0;
        for (icaltimetype t = icalrecur_iterator_next(it.get()); !icaltime_is_null_time(t);
             t = icalrecur_iterator_next(it.get())) {
          if (++steps > limits_.max_steps_per_series || capped) {
            capped = true;
            break;
          }
          auto s = to_instant(t, p.zone);
          if (!s || *s >= to) break;
          take(t);
        }
      }
      for (icalproperty* rd = icalcomponent_get_first_property(p.event, ICAL_RDATE_PROPERTY); rd;
           rd = icalcomponent_get_next_property(p.event, ICAL_RDATE_PROPERTY)) {
        const icaldatetimeperiodtype v = icalproperty_get_rdate(rd);
        if (!icaltime_is_null_time(v.time)) take(v.time);
      }
      if (capped) note("a repeating event of " + file.string() + " has more occurrences than are read");
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const EventRecord& a, const EventRecord& b) { return a.start < b.start; });
  return out;
}

}  // namespace apple_calendar

#include "integrations/apple/calendar.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/time.h"

namespace apple_calendar {

namespace {

using namespace std::chrono;

constexpr std::int64_t SECONDS_PER_DAY = 86'400;
constexpr std::int64_t DEFAULT_DAYS = 30;

// The instants that a nanosecond clock holds, kept inside whole years so that every one of
// them can also be written as a date: 1678-01-01 to 2262-01-01 (exclusive).
constexpr std::int64_t FIRST_SECOND = -9'214'560'000;
constexpr std::int64_t END_SECOND = 9'214'646'400;

std::int64_t seconds_of(SystemTime t) { return duration_cast<seconds>(t.time_since_epoch()).count(); }

base::Result<SystemTime> parse_instant(const std::string& text) {
  // The year decides whether the instant fits before the text is read as one.
  if (text.size() >= 4 && std::all_of(text.begin(), text.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
    const int year = std::stoi(text.substr(0, 4));
    if (year < 1678 || year > 2261)
      return base::err("Invalid datetime: year " + text.substr(0, 4) + " is outside 1678 to 2261");
  }
  auto t = base::parse_rfc3339(text);
  if (!t) return base::err("Invalid datetime: " + t.error());
  return *t;
}

// start + days × 86,400 s, or an error when the end would leave the dates we can hold.
base::Result<SystemTime> add_days(SystemTime start, std::int64_t days) {
  std::int64_t span = 0, end = 0;
  if (__builtin_mul_overflow(days, SECONDS_PER_DAY, &span) || __builtin_add_overflow(seconds_of(start), span, &end) ||
      end < FIRST_SECOND || end >= END_SECOND)
    return base::err("Invalid date range: `days` puts the end outside the supported dates");
  // From the end's whole seconds, which the clock holds: the span alone may not (some 290
  // years back from now are more nanoseconds than it counts, though the end is a date we hold).
  return SystemTime(seconds(end)) + (start.time_since_epoch() - seconds(seconds_of(start)));
}

base::TimeFraction fraction_of(SystemTime t) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count() % 1'000'000'000;
  if (ns == 0) return base::TimeFraction::none;
  if (ns % 1'000'000 == 0) return base::TimeFraction::millis;
  if (ns % 1'000 == 0) return base::TimeFraction::micros;
  return base::TimeFraction::nanos;
}

std::string local_text(SystemTime t) { return base::format_rfc3339_local(t, fraction_of(t)); }

// The text of an instant in a key: local date, a blank, time and offset.
std::string key_text(SystemTime t) {
  std::string text = local_text(t);
  if (auto sep = text.find('T'); sep != std::string::npos) text[sep] = ' ';
  return text;
}

// The keys of the events taken so far. Events with one id are one event, except the
// occurrences of a repeating series, which share the series' id and differ in their place in
// it; an event without id is keyed by its calendar, title and start. The occurrences are kept
// as instants under their series' id: a long series adds some 40 bytes an occurrence.
class SeenEvents {
 public:
  // True the first time an event's key is met.
  bool first(const std::string& calendar_id, const EventRecord& e) {
    if (e.id.empty()) return keys_.insert(calendar_id + ":" + e.title + ":" + key_text(e.start)).second;
    if (!e.occurrence) return keys_.insert(e.id).second;
    return occurrences_[e.id].insert(e.occurrence->time_since_epoch().count()).second;
  }

 private:
  std::unordered_set<std::string> keys_;
  std::unordered_map<std::string, std::unordered_set<SystemTime::rep>> occurrences_;
};

base::Status ensure_access(CalendarStore& store) {
  Authorization status = store.authorization_status();
  if (status == Authorization::not_determined) {
    auto answered = store.request_full_access();
    if (!answered) return base::err("Failed to request authorization: " + answered.error());
    status = *answered;
  }
  switch (status) {
    case Authorization::authorized: return {};
    case Authorization::denied: return base::err("Authorization denied");
    case Authorization::restricted: return base::err("Authorization restricted by system policy");
    case Authorization::not_determined: return base::err("Authorization not determined");
  }
  return base::err("Authorization denied");
}

}  // namespace

base::Result<Authorization> MemoryCalendarStore::request_full_access() {
  ++prompts;
  if (prompt_answer) status = *prompt_answer;
  return prompt_answer;
}

base::Result<std::vector<CalendarRecord>> MemoryCalendarStore::calendars() {
  if (list_failure) return base::err(*list_failure);
  std::vector<CalendarRecord> out;
  for (const auto& c : data) out.push_back(c.record);
  return out;
}

base::Result<std::vector<EventRecord>> MemoryCalendarStore::events(const std::string& calendar_id, SystemTime start,
                                                                   SystemTime end) {
  if (fetch_failure) return base::err(*fetch_failure);
  std::vector<EventRecord> out;
  for (const auto& c : data) {
    if (c.record.id != calendar_id) continue;
    for (const auto& e : c.events)
      if (e.start < end && e.end > start) out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const EventRecord& a, const EventRecord& b) { return a.start < b.start; });
  return out;
}

std::vector<AppleCalendarInfo> to_infos(const std::vector<CalendarRecord>& calendars) {
  std::vector<AppleCalendarInfo> out;
  out.reserve(calendars.size());
  for (const auto& c : calendars) out.push_back({c.id, c.title, c.source, !c.allows_modifications});
  return out;
}

namespace {

// The import, its calendars and events handed on as they come: `listed` gets every
// calendar, then `fetched` each selected calendar's events of the range that were not met
// before (the record vector is the fetch's own, to be used up).
base::Status run_import(AppleCalendarImportParams params, CalendarStore& store, const base::Clock& clock,
                        const std::function<void(std::vector<AppleCalendarInfo>&)>& listed,
                        const std::function<void(const CalendarRecord&, const AppleCalendarInfo&,
                                                 std::vector<EventRecord>&)>& fetched) {
  if (auto access = ensure_access(store); !access) return access;

  SystemTime start = clock.system_now();
  if (params.start) {
    auto t = parse_instant(*params.start);
    if (!t) return base::err(t.error());
    start = *t;
  } else if (auto s = seconds_of(start); s < FIRST_SECOND || s >= END_SECOND) {
    return base::err("Invalid datetime: the current time is outside the supported dates");
  }
  SystemTime end;
  if (params.end) {
    auto t = parse_instant(*params.end);
    if (!t) return base::err(t.error());
    end = *t;
  } else {
    auto t = add_days(start, params.days.value_or(DEFAULT_DAYS));
    if (!t) return base::err(t.error());
    end = *t;
  }
  if (!(start < end)) return base::err("Start date must be before end date.");

  auto calendars = store.calendars();
  if (!calendars) return base::err(calendars.error());
  std::vector<AppleCalendarInfo> infos = to_infos(*calendars);
  listed(infos);

  SeenEvents seen;
  for (std::size_t i = 0; i < calendars->size(); ++i) {
    const CalendarRecord& calendar = (*calendars)[i];
    if (params.calendar_ids &&
        std::find(params.calendar_ids->begin(), params.calendar_ids->end(), calendar.id) == params.calendar_ids->end())
      continue;
    auto events = store.events(calendar.id, start, end);
    if (!events) return base::err(events.error());
    std::erase_if(*events, [&](const EventRecord& e) { return !seen.first(calendar.id, e); });
    fetched(calendar, infos[i], *events);
  }
  return {};
}

AppleCalendarEvent to_event(const EventRecord& e, const CalendarRecord& calendar, const AppleCalendarInfo& info) {
  return {e.id.empty() ? std::nullopt : std::optional(e.id),
          e.title,
          e.notes,
          e.location,
          local_text(e.start),
          local_text(e.end),
          e.all_day,
          "apple:" + calendar.id,
          info.title,
          info.source,
          info.read_only};
}

}  // namespace

base::Result<AppleCalendarImportResult> import_apple_calendar_sync(AppleCalendarImportParams params,
                                                                   CalendarStore& store, const base::Clock& clock) {
  AppleCalendarImportResult result;
  auto done = run_import(
      std::move(params), store, clock, [&](std::vector<AppleCalendarInfo>& infos) { result.calendars = infos; },
      [&](const CalendarRecord& calendar, const AppleCalendarInfo& info, std::vector<EventRecord>& events) {
        for (const auto& e : events) result.events.push_back(to_event(e, calendar, info));
      });
  if (!done) return base::err(done.error());
  return result;
}

base::Result<std::string> import_apple_calendar_text(AppleCalendarImportParams params, CalendarStore& store,
                                                     std::size_t room, const base::Clock& clock) {
  // Each calendar's events are written into a text of their exact size while its records
  // are held; the texts are joined at the end, when the records and keys are gone. The
  // first text begins the answer, so that one calendar's answer is never copied.
  std::vector<std::string> parts;
  auto listed = [&](std::vector<AppleCalendarInfo>& infos) {
    std::string head = "{\"calendars\":[";
    for (std::size_t i = 0; i < infos.size(); ++i) {
      if (i) head += ',';
      append_json(head, infos[i]);
    }
    head += "],\"events\":[";
    parts.push_back(std::move(head));
  };
  bool any = false;
  auto fetched = [&](const CalendarRecord& calendar, const AppleCalendarInfo& info, std::vector<EventRecord>& events) {
    if (events.empty()) return;
    std::size_t size = 0;
    for (const auto& e : events) size += json_size(to_event(e, calendar, info)) + 1;
    std::string& text = parts.size() == 1 && !any ? parts.front() : parts.emplace_back();
    text.reserve(text.size() + size + 2 + room);
    for (const auto& e : events) {
      if (any) text += ',';
      any = true;
      append_json(text, to_event(e, calendar, info));
    }
    std::vector<EventRecord>().swap(events);
  };
  auto done = run_import(std::move(params), store, clock, listed, fetched);
  if (!done) return base::err(done.error());
  std::string answer;
  if (parts.size() == 1) {
    answer = std::move(parts.front());
  } else {
    std::size_t size = 0;
    for (const auto& p : parts) size += p.size();
    answer.reserve(size + 2 + room);
    for (auto& p : parts) {
      answer += p;
      std::string().swap(p);
    }
  }
  answer.reserve(answer.size() + 2 + room);  // nothing to do when the events' text made it
  answer += "]}";
  return answer;
}

}  // namespace apple_calendar

// The calendar import: a calendar store of our own (authorization, calendars, events of a
// range), its in-memory backend for tests, and the import that the command runs on the main
// thread. The store that reads the user's iCalendar files is in calendar_files.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "commands/registry.h"
#include "framework/app.h"
#include "framework/window.h"
#include "integrations/apple/records.h"

namespace apple_calendar {

using SystemTime = std::chrono::system_clock::time_point;

enum class Authorization { not_determined, restricted, denied, authorized };

struct CalendarRecord {
  std::string id;
  std::string title;
  std::optional<std::string> source;  // the title of its account
  bool allows_modifications = false;
};

struct EventRecord {
  std::string id;  // empty when the store has none
  std::string title;
  std::optional<std::string> notes;
  std::optional<std::string> location;
  SystemTime start;
  SystemTime end;
  bool all_day = false;
  // Set for one occurrence of a repeating event: the instant it has in its series (its
  // original start, also when that one occurrence was moved). The occurrences of a series
  // share its id and are each imported; of several other events with one id, only the first.
  std::optional<SystemTime> occurrence;
};

// One store per import, used on the main thread and dropped at its end.
class CalendarStore {
 public:
  virtual ~CalendarStore() = default;
  virtual Authorization authorization_status() = 0;
  // Asks the user for full access to events and waits for the answer: the status after it,
  // or the system's description of a failed request.
  virtual base::Result<Authorization> request_full_access() = 0;
  // In the store's order.
  virtual base::Result<std::vector<CalendarRecord>> calendars() = 0;
  // The events of one calendar that overlap [start, end), sorted by start (equal starts in
  // the store's order). Occurrences of a recurring event each come as an event of its own.
  virtual base::Result<std::vector<EventRecord>> events(const std::string& calendar_id, SystemTime start,
                                                        SystemTime end) = 0;
  // From now on the store's reads end early, with an error, once `stop` is requested (the
  // application quitting). A store whose reads are quick may ignore it.
  virtual void stop_on(std::stop_token stop) { (void)stop; }
};

// Calendars and events held in memory; every answer may be scripted.
class MemoryCalendarStore : public CalendarStore {
 public:
  struct Calendar {
    CalendarRecord record;
    std::vector<EventRecord> events;
  };
  Authorization status = Authorization::authorized;
  // What the prompt answers: the new status, or a failure text.
  base::Result<Authorization> prompt_answer = Authorization::authorized;
  std::vector<Calendar> data;
  std::optional<std::string> list_failure;
  std::optional<std::string> fetch_failure;
  int prompts = 0;

  Authorization authorization_status() override { return status; }
  base::Result<Authorization> request_full_access() override;
  base::Result<std::vector<CalendarRecord>> calendars() override;
  base::Result<std::vector<EventRecord>> events(const std::string& calendar_id, SystemTime start,
                                                SystemTime end) override;
};

// How the command finds its store. The application may manage one of these (tests do); by
// default the command opens the file store of the calendar folder setting.
struct CalendarStoreSource {
  std::function<std::unique_ptr<CalendarStore>()> open;
};

// Runs the import: access first, then the range, the calendars and their events. English
// error texts; nothing is changed anywhere.
base::Result<AppleCalendarImportResult> import_apple_calendar_sync(AppleCalendarImportParams params,
                                                                   CalendarStore& store,
                                                                   const base::Clock& clock = base::real_clock());

// The same import, its answer written straight as the JSON text that to_json(result) gives,
// without the records or a tree of it: a large answer costs little more than its text. The
// text keeps `room` bytes spare, so that a page script can be made around it in place.
base::Result<std::string> import_apple_calendar_text(AppleCalendarImportParams params, CalendarStore& store,
                                                     std::size_t room = 0,
                                                     const base::Clock& clock = base::real_clock());

// The conversion of the store's calendar records (readOnly is the negation of the flag).
std::vector<AppleCalendarInfo> to_infos(const std::vector<CalendarRecord>& calendars);

// main: the command. Only the main window, on the local bundle or the service's origin,
// reads the user's calendars. The caller is checked and the store opened here; the import
// itself runs on a worker of the blocking pool and answers through `done`, from that worker,
// with the answer's JSON text.
void import_apple_calendar(const fw::App& app, const fw::Window& window, AppleCalendarImportParams params,
                           std::function<void(commands::Outcome)> done);

}  // namespace apple_calendar

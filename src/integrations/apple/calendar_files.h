// The calendar store over the user's iCalendar files, read with libical. Under the calendar
// folder every `.ics` file is a calendar of its own, and every folder that holds `.ics` files
// is one calendar: a vdir (one event a file, its name in a `displayname` file) or a folder
// with one file of many events, as Evolution keeps them (`system/calendar.ics`). A folder of
// such folders is an account: its calendars carry the folder's name as their source.
//
// The files are the user's own but still outside input: each file is read up to a size cap,
// each folder up to a count cap, links that lead out of the calendar folder are not
// followed, and a file that does not parse is skipped with one line on the standard error
// stream. A file is read a line at a time, its events one by one, so that neither the file
// nor libical's tree of it is ever held whole. A repeating series is walked on its wall clock
// from the start of the range, whatever its age (from its start only when a count limits it;
// see calendar_recurrence.h); a series that cannot be read within the limits (occurrences,
// steps, processor time) is left out with a note that names it, and events of the range
// larger than are handed out fail the read with a text that says so: an import is never
// silently partial. The reads of all stores take turns with libical, a component or a series
// at a time, and end early once the token given to stop_on is asked to stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "integrations/apple/calendar.h"

namespace apple_calendar {

struct FileStoreLimits {
  // Calendars exported over many years reach tens of megabytes.
  std::size_t max_file_bytes = 64 * 1024 * 1024;
  std::size_t max_entries_per_folder = 5000;  // entries looked at in one folder
  std::size_t max_calendars = 500;
  // Within the range asked for: an hourly series over ten years has 87,600.
  std::size_t max_occurrences_per_series = 100000;
  // Occurrences walked in one series: from the start of the range, or from the series'
  // first occurrence when a count limits it (the count counts from there).
  std::size_t max_steps_per_series = 500000;
  // The processor time that reading one series may take (a few milliseconds for a series
  // of the limits above).
  std::chrono::milliseconds max_walk_time_per_series{2000};
  // The text of the events that one store hands out, all calendars together.
  std::size_t max_event_bytes = 256 * 1024 * 1024;
};

// The setting TAMBLOR_CALENDAR_DIR names the folder; without it, Evolution's calendar folder
// ($XDG_DATA_HOME/evolution/calendar, or ~/.local/share/evolution/calendar).
std::filesystem::path calendar_folder();

class FileCalendarStore : public CalendarStore {
 public:
  explicit FileCalendarStore(std::filesystem::path root, FileStoreLimits limits = {}, std::ostream* notes = nullptr);

  // Files the user keeps are theirs to read: always authorized.
  Authorization authorization_status() override { return Authorization::authorized; }
  base::Result<Authorization> request_full_access() override { return Authorization::authorized; }
  base::Result<std::vector<CalendarRecord>> calendars() override;
  base::Result<std::vector<EventRecord>> events(const std::string& calendar_id, SystemTime start,
                                                SystemTime end) override;
  void stop_on(std::stop_token stop) override { stop_ = std::move(stop); }

 private:
  void note(const std::string& line);
  // The calendar files of the folder, in name order, inside the root only.
  std::vector<std::filesystem::path> ics_files(const std::filesystem::path& folder);
  std::vector<std::filesystem::path> entries(const std::filesystem::path& folder);
  bool inside_root(const std::filesystem::path& p);

  std::filesystem::path root_;
  std::filesystem::path canonical_root_;
  FileStoreLimits limits_;
  std::ostream* notes_;
  std::map<std::string, std::vector<std::filesystem::path>> files_;  // by calendar id
  bool listed_ = false;
  std::size_t handed_bytes_ = 0;  // of the events handed out so far
  std::stop_token stop_;
};

}  // namespace apple_calendar

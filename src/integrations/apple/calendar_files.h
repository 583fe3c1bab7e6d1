// The calendar store over the user's iCalendar files, read with libical. Under the calendar
// folder every `.ics` file is a calendar of its own, and every folder that holds `.ics` files
// is one calendar: a vdir (one event a file, its name in a `displayname` file) or a folder
// with one file of many events, as Evolution keeps them (`system/calendar.ics`). A folder of
// such folders is an account: its calendars carry the folder's name as their source.
//
// The files are the user's own but still outside input: each file is read up to a size cap,
// each folder up to a count cap, links that lead out of the calendar folder are not
// followed, recurrences are expanded up to a cap, and a file that does not parse is skipped
// with one line on the standard error stream.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "integrations/apple/calendar.h"

namespace apple_calendar {

struct FileStoreLimits {
  std::size_t max_file_bytes = 4 * 1024 * 1024;
  std::size_t max_entries_per_folder = 5000;  // entries looked at in one folder
  std::size_t max_calendars = 500;
  std::size_t max_occurrences_per_series = 5000;  // within the range asked for
  std::size_t max_steps_per_series = 100000;      // occurrences walked to reach the range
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
};

}  // namespace apple_calendar

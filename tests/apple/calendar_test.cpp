// The calendar import: its rules over an in-memory store with a clock the test sets, and the
// file store over a small fixture folder of iCalendar files (time zones, all-day events, a
// repeating series with a skipped and a cancelled occurrence, a vdir, a broken file).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "base/clock.h"
#include "base/temp_dir.h"
#include "base/time.h"
#include "integrations/apple/calendar.h"
#include "integrations/apple/calendar_files.h"

namespace {

namespace fs = std::filesystem;
using namespace apple_calendar;
using namespace std::chrono_literals;

SystemTime at(const char* rfc3339) { return *base::parse_rfc3339(rfc3339); }

// Tokyo keeps +09:00 all year, so the expected texts do not depend on the date.
struct InTokyo : ::testing::Test {
  std::string saved;
  bool had = false;
  void SetUp() override {
    if (const char* tz = getenv("TZ")) {
      had = true;
      saved = tz;
    }
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
  }
  void TearDown() override {
    if (had) {
      setenv("TZ", saved.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
};

struct Import : InTokyo {
  base::ManualClock clock{at("2026-12-15T00:00:00Z")};
  MemoryCalendarStore store;

  void SetUp() override {
    InTokyo::SetUp();
    store.data = {
        {{"a", "Work", "iCloud", true},
         {{"e1", "Standup", "notes", "Room", at("2026-12-15T01:00:00Z"), at("2026-12-15T01:15:00Z"), false},
          // Occurrences of one series share their id.
          {"series", "Gym", {}, {}, at("2026-12-16T10:00:00Z"), at("2026-12-16T11:00:00Z"), false},
          {"series", "Gym", {}, {}, at("2026-12-23T10:00:00Z"), at("2026-12-23T11:00:00Z"), false},
          {"series", "Gym", {}, {}, at("2026-12-16T10:00:00Z"), at("2026-12-16T11:00:00Z"), false},
          {"", "No id", {}, {}, at("2026-12-17T00:00:00.250Z"), at("2026-12-17T01:00:00Z"), false},
          {"", "No id", {}, {}, at("2026-12-17T00:00:00.250Z"), at("2026-12-17T01:00:00Z"), false},
          {"late", "Next year", {}, {}, at("2027-03-01T00:00:00Z"), at("2027-03-01T01:00:00Z"), false}}},
        {{"b", "Work", std::nullopt, false},
         {{"e2", "Holiday", {}, {}, at("2026-12-19T15:00:00Z"), at("2026-12-20T15:00:00Z"), true}}},
    };
  }

  base::Result<AppleCalendarImportResult> run(AppleCalendarImportParams p) {
    return import_apple_calendar_sync(std::move(p), store, clock);
  }
  static std::vector<std::string> titles(const AppleCalendarImportResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.events) out.push_back(e.title + "@" + e.start_at);
    return out;
  }
};

TEST_F(Import, DefaultsReadEveryCalendarForThirtyDaysFromNow) {
  auto r = run({});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(
      base::json::compact(to_json(*r)),
      R"({"calendars":[{"id":"a","title":"Work","source":"iCloud","readOnly":false},)"
      R"({"id":"b","title":"Work","source":null,"readOnly":true}],"events":[)"
      R"({"externalId":"e1","title":"Standup","note":"notes","location":"Room","startAt":"2026-12-15T10:00:00+09:00",)"
      R"("endAt":"2026-12-15T10:15:00+09:00","allDay":false,"calendarId":"apple:a","calendarTitle":"Work",)"
      R"("calendarSource":"iCloud","readOnly":false},)"
      R"({"externalId":"series","title":"Gym","note":null,"location":null,"startAt":"2026-12-16T19:00:00+09:00",)"
      R"("endAt":"2026-12-16T20:00:00+09:00","allDay":false,"calendarId":"apple:a","calendarTitle":"Work",)"
      R"("calendarSource":"iCloud","readOnly":false},)"
      R"({"externalId":null,"title":"No id","note":null,"location":null,"startAt":"2026-12-17T09:00:00.250+09:00",)"
      R"("endAt":"2026-12-17T10:00:00+09:00","allDay":false,"calendarId":"apple:a","calendarTitle":"Work",)"
      R"("calendarSource":"iCloud","readOnly":false},)"
      R"({"externalId":"series","title":"Gym","note":null,"location":null,"startAt":"2026-12-23T19:00:00+09:00",)"
      R"("endAt":"2026-12-23T20:00:00+09:00","allDay":false,"calendarId":"apple:a","calendarTitle":"Work",)"
      R"("calendarSource":"iCloud","readOnly":false},)"
      R"({"externalId":"e2","title":"Holiday","note":null,"location":null,"startAt":"2026-12-20T00:00:00+09:00",)"
      R"("endAt":"2026-12-21T00:00:00+09:00","allDay":true,"calendarId":"apple:b","calendarTitle":"Work",)"
      R"("calendarSource":null,"readOnly":true}]})");
  // The array form with nulls is the same request.
  EXPECT_EQ(titles(*run({std::nullopt, std::nullopt, std::nullopt, std::nullopt})), titles(*r));
}

TEST_F(Import, RangesAndSelections) {
  struct Case {
    AppleCalendarImportParams params;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {{"2026-12-15T09:00:00+08:00", {}, 1, {}}, {"Standup@2026-12-15T10:00:00+09:00"}},
      // The same instant written at another offset; seven days reach the second week.
      {{"2026-12-15T01:00:00+00:00", {}, 7, {}},
       {"Standup@2026-12-15T10:00:00+09:00", "Gym@2026-12-16T19:00:00+09:00", "No id@2026-12-17T09:00:00.250+09:00",
        "Holiday@2026-12-20T00:00:00+09:00"}},
      {{{}, "2026-12-16T00:00:00Z", {}, {}}, {"Standup@2026-12-15T10:00:00+09:00"}},
      {{{}, {}, 90, std::vector<std::string>{"a"}},
       {"Standup@2026-12-15T10:00:00+09:00", "Gym@2026-12-16T19:00:00+09:00", "No id@2026-12-17T09:00:00.250+09:00",
        "Gym@2026-12-23T19:00:00+09:00", "Next year@2027-03-01T09:00:00+09:00"}},
      {{{}, {}, {}, std::vector<std::string>{"b", "b", "zzz"}}, {"Holiday@2026-12-20T00:00:00+09:00"}},
      {{{}, {}, {}, std::vector<std::string>{}}, {}},
  };
  for (const auto& c : cases) {
    auto r = run(c.params);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(titles(*r), c.events) << c.params.start.value_or("-") << " " << c.params.end.value_or("-");
    EXPECT_EQ(r->calendars.size(), 2u) << "every calendar is listed, selected or not";
  }
}

TEST_F(Import, ErrorsInTheirOrder) {
  const std::pair<AppleCalendarImportParams, std::string> cases[] = {
      {{{}, {}, 0, {}}, "Start date must be before end date."},
      {{{}, {}, -1, {}}, "Start date must be before end date."},
      {{"2026-12-15T00:00:00Z", "2026-12-15T00:00:00Z", {}, {}}, "Start date must be before end date."},
      {{"2026-12-15", {}, {}, {}}, "Invalid datetime: invalid RFC 3339 date-time: 2026-12-15"},
      {{"nope", "also not", {}, {}}, "Invalid datetime: invalid RFC 3339 date-time: nope"},
      {{"9999-01-01T00:00:00Z", {}, {}, {}}, "Invalid datetime: year 9999 is outside 1678 to 2261"},
      {{{}, {}, INT64_MAX, {}}, "Invalid date range: `days` puts the end outside the supported dates"},
      {{{}, {}, INT64_MIN, {}}, "Invalid date range: `days` puts the end outside the supported dates"},
      {{{}, {}, 100'000, {}}, "Invalid date range: `days` puts the end outside the supported dates"},
  };
  for (const auto& [params, error] : cases) {
    auto r = run(params);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), error);
  }
}

TEST_F(Import, AccessIsSettledFirst) {
  const AppleCalendarImportParams bad_dates{"nope", {}, {}, {}};
  struct Case {
    Authorization status;
    base::Result<Authorization> prompt;
    std::string error;  // "" when the import goes on (to the date error)
  };
  const Case cases[] = {
      {Authorization::denied, Authorization::authorized, "Authorization denied"},
      {Authorization::restricted, Authorization::authorized, "Authorization restricted by system policy"},
      {Authorization::not_determined, Authorization::denied, "Authorization denied"},
      {Authorization::not_determined, Authorization::not_determined, "Authorization not determined"},
      {Authorization::not_determined, base::err("the prompt went away"),
       "Failed to request authorization: the prompt went away"},
      {Authorization::not_determined, Authorization::authorized, ""},
  };
  for (const auto& c : cases) {
    store.status = c.status;
    store.prompt_answer = c.prompt;
    store.prompts = 0;
    auto r = run(bad_dates);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error.empty() ? "Invalid datetime: invalid RFC 3339 date-time: nope" : c.error);
    EXPECT_EQ(store.prompts, c.status == Authorization::not_determined ? 1 : 0);
  }
  store.status = Authorization::authorized;
  store.list_failure = "The calendar list is unavailable";
  EXPECT_EQ(run({}).error(), "The calendar list is unavailable");
  store.list_failure.reset();
  store.fetch_failure = "Events could not be read";
  EXPECT_EQ(run({}).error(), "Events could not be read");
}

// ---- the file store

struct FileStore : InTokyo {
  base_test::TempDir tmp;
  fs::path root = tmp / "calendars";
  std::ostringstream notes;

  void SetUp() override {
    InTokyo::SetUp();
    fs::copy(APPLE_FIXTURES "/calendars", root, fs::copy_options::recursive);
  }
  FileCalendarStore store(FileStoreLimits limits = {}) { return FileCalendarStore(root, limits, &notes); }

  std::vector<std::string> events(FileCalendarStore& s, const std::string& id, const char* from, const char* to) {
    auto r = s.events(id, at(from), at(to));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    std::vector<std::string> out;
    if (!r.ok()) return out;
    for (const auto& e : *r) {
      out.push_back(e.title + "|" + e.id + "|" + base::format_rfc3339_local(e.start, base::TimeFraction::none) + "|" +
                    base::format_rfc3339_local(e.end, base::TimeFraction::none) + (e.all_day ? "|all-day" : ""));
    }
    return out;
  }
};

TEST_F(FileStore, FilesFoldersAndAccountsAreCalendars) {
  auto s = store();
  auto calendars = s.calendars();
  ASSERT_TRUE(calendars.ok()) << calendars.error();
  std::vector<std::string> listed;
  for (const auto& c : *calendars) listed.push_back(c.id + "|" + c.title + "|" + c.source.value_or("-"));
  EXPECT_EQ(listed, (std::vector<std::string>{"account/home|Home|account", "personal.ics|Personal|-", "work|Work|-"}));
  EXPECT_EQ(s.authorization_status(), Authorization::authorized);
}

TEST_F(FileStore, ZonesAllDayEventsAndARepeatingSeries) {
  auto s = store();
  EXPECT_EQ(events(s, "personal.ics", "2026-12-01T00:00:00+09:00", "2027-01-01T00:00:00+09:00"),
            (std::vector<std::string>{
                // Berlin 10:00 (+01:00) is 18:00 here; the 15th is skipped, the 22nd cancelled, the 29th moved.
                "Weekly review|weekly@tests|2026-12-01T18:00:00+09:00|2026-12-01T19:00:00+09:00",
                "Weekly review|weekly@tests|2026-12-08T18:00:00+09:00|2026-12-08T19:00:00+09:00",
                "Floating breakfast||2026-12-10T08:00:00+09:00|2026-12-10T08:30:00+09:00",
                // The file's own zone: 09:00 at +08:00.
                "Call with Shanghai|zoned@tests|2026-12-16T10:00:00+09:00|2026-12-16T11:00:00+09:00",
                "Holiday|holiday@tests|2026-12-20T00:00:00+09:00|2026-12-21T00:00:00+09:00|all-day",
                "Weekly review (moved)|weekly@tests|2026-12-29T22:00:00+09:00|2026-12-29T23:00:00+09:00",
            }));
  // Only what overlaps the range; an occurrence beyond the series' count never appears.
  EXPECT_EQ(
      events(s, "personal.ics", "2027-01-05T00:00:00+09:00", "2027-03-01T00:00:00+09:00"),
      (std::vector<std::string>{"Weekly review|weekly@tests|2027-01-05T18:00:00+09:00|2027-01-05T19:00:00+09:00"}));
  EXPECT_TRUE(events(s, "personal.ics", "2027-01-06T00:00:00+09:00", "2027-12-01T00:00:00+09:00").empty());

  // Notes and locations lose iCalendar's escapes.
  auto r = s.events("personal.ics", at("2026-12-16T00:00:00Z"), at("2026-12-17T00:00:00Z"));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].notes, "Agenda:\nbudget, hiring");
  EXPECT_EQ((*r)[0].location, "Room 2; east wing");
}

TEST_F(FileStore, TheImportKeepsEachOccurrenceOfASeries) {
  auto s = store();
  auto r = import_apple_calendar_sync({"2026-12-01T00:00:00+09:00", "2026-12-31T00:00:00+09:00", {}, {}}, s);
  ASSERT_TRUE(r.ok()) << r.error();
  int weekly = 0;
  for (const auto& e : r->events) {
    if (e.external_id == "weekly@tests") ++weekly;
    if (e.title == "Standup") {
      EXPECT_EQ(e.calendar_id, "apple:work");
    }
  }
  EXPECT_EQ(weekly, 3);
}

TEST_F(FileStore, ABrokenFileIsSkippedWithANote) {
  auto s = store();
  EXPECT_EQ(events(s, "work", "2026-12-01T00:00:00Z", "2027-01-01T00:00:00Z"),
            (std::vector<std::string>{"Standup|standup@tests|2026-12-14T09:30:00+09:00|2026-12-14T09:45:00+09:00",
                                      "Offsite|offsite@tests|2026-12-18T09:00:00+09:00|2026-12-18T17:00:00+09:00"}));
  EXPECT_NE(notes.str().find("broken.ics: not an iCalendar file"), std::string::npos) << notes.str();
}

TEST_F(FileStore, CapsAndLinksBoundWhatIsRead) {
  // A link out of the folder is not followed; one inside it is.
  base_test::TempDir outside;
  fs::copy(root / "work" / "standup.ics", outside / "secret.ics");
  fs::create_symlink(outside / "secret.ics", root / "escape.ics");
  fs::create_symlink(root / "personal.ics", root / "again.ics");
  {
    auto s = store();
    auto calendars = s.calendars();
    ASSERT_TRUE(calendars.ok());
    std::vector<std::string> ids;
    for (const auto& c : *calendars) ids.push_back(c.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"account/home", "again.ics", "personal.ics", "work"}));
    EXPECT_NE(notes.str().find("escape.ics: the link leads out of the calendar folder"), std::string::npos);
  }
  // A file over the size cap, a folder over its count cap, a series over its cap.
  FileStoreLimits limits;
  limits.max_file_bytes = 600;
  limits.max_occurrences_per_series = 1;
  auto s = store(limits);
  ASSERT_TRUE(s.calendars().ok());
  EXPECT_TRUE(events(s, "personal.ics", "2026-12-01T00:00:00Z", "2027-01-01T00:00:00Z").empty());
  EXPECT_NE(notes.str().find("personal.ics: larger than 600 bytes"), std::string::npos);
  limits.max_file_bytes = 1 << 20;
  auto capped = store(limits);
  ASSERT_TRUE(capped.calendars().ok());
  auto r = events(capped, "personal.ics", "2026-12-01T00:00:00+09:00", "2027-01-01T00:00:00+09:00");
  EXPECT_EQ(std::count_if(r.begin(), r.end(), [](const std::string& e) { return e.starts_with("Weekly review|"); }), 1);
  EXPECT_NE(notes.str().find("has more occurrences than are read"), std::string::npos);

  limits.max_entries_per_folder = 2;
  auto few = store(limits);
  auto listed = few.calendars();
  ASSERT_TRUE(listed.ok());
  EXPECT_LE(listed->size(), 2u);
  EXPECT_NE(notes.str().find("entries in"), std::string::npos);
}

TEST_F(FileStore, AMissingFolderHasNoCalendars) {
  FileCalendarStore s(tmp / "none", {}, &notes);
  auto r = import_apple_calendar_sync({}, s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->calendars.empty());
  EXPECT_TRUE(r->events.empty());
}

TEST(CalendarFolder, TheSettingNamesItElseEvolutionsFolder) {
  const char* saved = getenv("TAMBLOR_CALENDAR_DIR");
  std::string keep = saved ? saved : "";
  setenv("TAMBLOR_CALENDAR_DIR", "/somewhere/cal", 1);
  EXPECT_EQ(calendar_folder(), fs::path("/somewhere/cal"));
  unsetenv("TAMBLOR_CALENDAR_DIR");
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(calendar_folder(), fs::path("/data/evolution/calendar"));
  unsetenv("XDG_DATA_HOME");
  if (saved) setenv("TAMBLOR_CALENDAR_DIR", keep.c_str(), 1);
}

}  // namespace

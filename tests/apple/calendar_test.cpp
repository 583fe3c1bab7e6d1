// The calendar import: its rules over an in-memory store with a clock the test sets, and the
// file store over a small fixture folder of iCalendar files (time zones, all-day events, a
// repeating series with a skipped and a cancelled occurrence, a vdir, a broken file).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "base/clock.h"
#include "base/temp_dir.h"
#include "base/time.h"
#include "integrations/apple/calendar.h"
#include "integrations/apple/calendar_files.h"
#include "apple/calendar_support.h"
#include "support/thread_cpu.h"

namespace {

namespace fs = std::filesystem;
using namespace apple_calendar;
using namespace std::chrono_literals;

using calendar_test::at;
using calendar_test::utc_text;
using calendar_test::vevent;
using calendar_test::write_calendar;

// Tokyo keeps +09:00 all year, so the expected texts do not depend on the date.
struct InTokyo : ::testing::Test {
  std::optional<calendar_test::LocalZone> zone;
  void SetUp() override { zone.emplace("Asia/Tokyo"); }
  void TearDown() override { zone.reset(); }
};

// One occurrence of a repeating event, an hour long, in its original place.
EventRecord occurrence(const char* id, const char* title, SystemTime start) {
  return {id, title, {}, {}, start, start + 1h, false, start};
}

struct Import : InTokyo {
  base::ManualClock clock{at("2026-12-15T00:00:00Z")};
  MemoryCalendarStore store;

  void SetUp() override {
    InTokyo::SetUp();
    store.data = {
        {{"a", "Work", "iCloud", true},
         {{"e1", "Standup", "notes", "Room", at("2026-12-15T01:00:00Z"), at("2026-12-15T01:15:00Z"), false, {}},
          // Another event with the same id: of the two only the earlier is imported.
          {"e1", "Standup again", {}, {}, at("2026-12-18T01:00:00Z"), at("2026-12-18T01:15:00Z"), false, {}},
          // Occurrences of one series share their id and are each imported, once.
          occurrence("series", "Gym", at("2026-12-16T10:00:00Z")),
          occurrence("series", "Gym", at("2026-12-23T10:00:00Z")),
          occurrence("series", "Gym", at("2026-12-16T10:00:00Z")),
          {"", "No id", {}, {}, at("2026-12-17T00:00:00.250Z"), at("2026-12-17T01:00:00Z"), false, {}},
          {"", "No id", {}, {}, at("2026-12-17T00:00:00.250Z"), at("2026-12-17T01:00:00Z"), false, {}},
          {"late", "Next year", {}, {}, at("2027-03-01T00:00:00Z"), at("2027-03-01T01:00:00Z"), false, {}}}},
        {{"b", "Work", std::nullopt, false},
         {{"e2", "Holiday", {}, {}, at("2026-12-19T15:00:00Z"), at("2026-12-20T15:00:00Z"), true, {}}}},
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

// The command answers with text written straight from the events: it is the records' JSON to
// the byte, escapes, text that is not UTF-8 and several calendars included.
TEST_F(Import, TheAnswerTextIsTheJsonOfTheRecords) {
  store.data[0].events.push_back({"odd",
                                  "Quote \" back \\ slash / \x01\x1f\x7f\t\r\n",
                                  "\xE6\x97\xA5\xE7\xA8\x8B \xF0\x9F\x98\x80",
                                  "broken \xFF and cut \xE4\xB8",
                                  at("2026-12-16T00:00:00Z"),
                                  at("2026-12-16T00:30:00.125Z"),
                                  false,
                                  {}});
  store.data[1].events.push_back({"sep",
                                  "line\xE2\x80\xA8separator",
                                  {},
                                  "\xC0\xAF",
                                  at("2026-12-21T00:00:00Z"),
                                  at("2026-12-21T01:00:00Z"),
                                  false,
                                  {}});
  const AppleCalendarImportParams cases[] = {
      {},
      {{}, {}, {}, std::vector<std::string>{"b"}},
      {{}, {}, {}, std::vector<std::string>{}},
      {{}, {}, 90, std::vector<std::string>{"b", "a"}},
  };
  for (const auto& params : cases) {
    auto records = run(params);
    ASSERT_TRUE(records.ok()) << records.error();
    auto text = import_apple_calendar_text(params, store, 64, clock);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, base::json::compact(to_json(*records)));
    EXPECT_GE(text->capacity(), text->size() + 64) << "room for the page script";
  }
  EXPECT_EQ(import_apple_calendar_text({{}, {}, -1, {}}, store, 0, clock).error(),
            "Start date must be before end date.");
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
      // An end in 1712: a date we hold, though the span back to it is more nanoseconds than the
      // clock counts.
      {{{}, {}, -114'963, {}}, "Start date must be before end date."},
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
  // A file over the size cap, a folder over its count cap.
  FileStoreLimits limits;
  limits.max_file_bytes = 600;
  auto s = store(limits);
  ASSERT_TRUE(s.calendars().ok());
  EXPECT_TRUE(events(s, "personal.ics", "2026-12-01T00:00:00Z", "2027-01-01T00:00:00Z").empty());
  EXPECT_NE(notes.str().find("personal.ics: larger than 600 bytes"), std::string::npos);

  limits.max_file_bytes = 1 << 20;
  limits.max_entries_per_folder = 2;
  auto few = store(limits);
  auto listed = few.calendars();
  ASSERT_TRUE(listed.ok());
  EXPECT_LE(listed->size(), 2u);
  EXPECT_NE(notes.str().find("entries in"), std::string::npos);
}

// ---- calendar files as programs export them: large, old and repeating

// A calendar file with the given components (each the lines of one, without line breaks).
// YYYYMMDD of a day.
std::string ical_day(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd(d);
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return text;
}

TEST_F(FileStore, AFileOfManyMegabytesIsReadWhole) {
  // Daily entries of many years, the last one on the 20th, with a time zone that the file
  // defines only at its very end.
  const fs::path archive = root / "archive.ics";
  const std::string padding(1500, 'x');
  std::vector<std::string> parts{
      vevent("UID:zoned@archive\r\nDTSTART;TZID=Custom/Plus5:20261216T090000\r\n"
             "DTEND;TZID=Custom/Plus5:20261216T100000\r\nSUMMARY:Zoned\r\n")};
  const std::size_t days = 4'200;
  const auto last = std::chrono::sys_days(std::chrono::year(2026) / 12 / 20);
  for (std::size_t i = 0; i < days; ++i) {
    const std::string day = ical_day(last - std::chrono::days(days - 1 - i));
    parts.push_back(vevent("UID:day-" + std::to_string(i) + "@archive\r\nDTSTART:" + day + "T000000Z\r\nDTEND:" + day +
                           "T003000Z\r\nSUMMARY:Day " + std::to_string(i) + "\r\nDESCRIPTION:" + padding + "\r\n"));
  }
  parts.push_back(
      "BEGIN:VTIMEZONE\r\nTZID:Custom/Plus5\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0500\r\n"
      "TZOFFSETTO:+0500\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n");
  write_calendar(archive, parts, "Archive");
  const auto size = fs::file_size(archive);
  ASSERT_GT(size, 6u << 20);

  auto s = store();
  auto calendars = s.calendars();
  ASSERT_TRUE(calendars.ok()) << calendars.error();
  auto listed = std::find_if(calendars->begin(), calendars->end(), [](auto& c) { return c.id == "archive.ics"; });
  ASSERT_NE(listed, calendars->end());
  EXPECT_EQ(listed->title, "Archive");
  EXPECT_EQ(events(s, "archive.ics", "2026-12-16T00:00:00+09:00", "2026-12-21T00:00:00+09:00"),
            (std::vector<std::string>{
                "Day 4195|day-4195@archive|2026-12-16T09:00:00+09:00|2026-12-16T09:30:00+09:00",
                "Zoned|zoned@archive|2026-12-16T13:00:00+09:00|2026-12-16T14:00:00+09:00",
                "Day 4196|day-4196@archive|2026-12-17T09:00:00+09:00|2026-12-17T09:30:00+09:00",
                "Day 4197|day-4197@archive|2026-12-18T09:00:00+09:00|2026-12-18T09:30:00+09:00",
                "Day 4198|day-4198@archive|2026-12-19T09:00:00+09:00|2026-12-19T09:30:00+09:00",
                "Day 4199|day-4199@archive|2026-12-20T09:00:00+09:00|2026-12-20T09:30:00+09:00",
            }));
  EXPECT_EQ(notes.str(), "");

  // The cap still holds, for the whole file.
  FileStoreLimits limits;
  limits.max_file_bytes = size - 1;
  auto small = store(limits);
  ASSERT_TRUE(small.calendars().ok());
  EXPECT_TRUE(events(small, "archive.ics", "2026-12-16T00:00:00+09:00", "2026-12-21T00:00:00+09:00").empty());
  EXPECT_NE(notes.str().find("archive.ics: larger than " + std::to_string(size - 1) + " bytes"), std::string::npos);
}

TEST_F(FileStore, AnHourlySeriesOfYearsAgoIsReadInTheRange) {
  write_calendar(root / "hourly.ics",
                 {vevent("UID:hourly@tests\r\nDTSTART:20150302T103000Z\r\nDTEND:20150302T110000Z\r\n"
                         "RRULE:FREQ=HOURLY\r\nSUMMARY:Ping\r\n")});
  auto s = store();
  auto r = s.events("hourly.ics", at("2026-12-15T00:00:00Z"), at("2027-02-05T00:00:00Z"));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 1248u);  // 52 days of 24
  EXPECT_EQ(r->front().start, at("2026-12-15T00:30:00Z"));
  EXPECT_EQ(r->back().start, at("2027-02-04T23:30:00Z"));
  EXPECT_EQ(r->front().occurrence, r->front().start);

  // In a zone the series steps on the wall clock, every 7 of its hours (10:30 + 7k local;
  // 2023-03-02 to 2027-03-27 is 35,664 hours, 6 past a multiple of 7): 04:30, 11:30 and
  // 18:30 on the 27th in winter time (+01:00), then 01:30, 08:30, 15:30 and 22:30 on the
  // 28th and 05:30 on the 29th, the last four in summer time (+02:00).
  write_calendar(root / "zoned.ics",
                 {vevent("UID:zoned@tests\r\nDTSTART;TZID=Europe/Berlin:20230302T103000\r\n"
                         "DTEND;TZID=Europe/Berlin:20230302T110000\r\nRRULE:FREQ=HOURLY;INTERVAL=7\r\n"
                         "SUMMARY:Zoned\r\n")});
  auto again = store();
  std::vector<std::string> starts;
  for (const auto& e : events(again, "zoned.ics", "2027-03-27T00:00:00+01:00", "2027-03-29T12:00:00+02:00"))
    starts.push_back(e.substr(e.find('|', e.find('|') + 1) + 1, 25));
  EXPECT_EQ(starts, (std::vector<std::string>{"2027-03-27T12:30:00+09:00", "2027-03-27T19:30:00+09:00",
                                              "2027-03-28T02:30:00+09:00", "2027-03-28T09:30:00+09:00",
                                              "2027-03-28T15:30:00+09:00", "2027-03-28T22:30:00+09:00",
                                              "2027-03-29T05:30:00+09:00", "2027-03-29T12:30:00+09:00"}));
}

// However old a series, reading a late range gives what a walk from its first occurrence
// gives: interval phases, counts that end in the range, zones with a change of daylight-saving
// time in the range, floating times and dates.
TEST_F(FileStore, ALateRangeHoldsWhatAWalkFromTheFirstOccurrenceFinds) {
  const char* rules[] = {
      "FREQ=HOURLY",
      "FREQ=HOURLY;INTERVAL=7",
      "FREQ=HOURLY;INTERVAL=5;BYDAY=MO",
      "FREQ=MINUTELY;INTERVAL=90",
      "FREQ=DAILY;INTERVAL=3",
      "FREQ=DAILY;BYHOUR=9,17",
      "FREQ=WEEKLY;INTERVAL=3",
      "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH",
      "FREQ=MONTHLY;BYDAY=-1FR",
      "FREQ=MONTHLY;BYMONTHDAY=31",
      "FREQ=MONTHLY;INTERVAL=3;BYMONTHDAY=1,15",
      "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=25",
      "FREQ=WEEKLY;UNTIL=20270325T000000Z",
      "FREQ=HOURLY;INTERVAL=3;UNTIL=20270325T000000Z",
      "FREQ=SECONDLY;INTERVAL=86400",
      // Counts that run out inside the range: starting late would count them wrong.
      "FREQ=HOURLY;COUNT=4772",
      "FREQ=DAILY;COUNT=204",
      "FREQ=WEEKLY;COUNT=29",
  };
  struct Form {
    const char* name;
    const char* dtstart;
    const char* dtend;
    bool sub_daily;  // whether rules of hours and minutes are compared in it
  };
  const Form forms[] = {
      {"utc", "DTSTART:20260902T103000Z", "DTEND:20260902T120000Z", true},
      {"berlin", "DTSTART;TZID=Europe/Berlin:20260902T103000", "DTEND;TZID=Europe/Berlin:20260902T120000", true},
      {"floating", "DTSTART:20260902T103000", "DTEND:20260902T120000", true},
      {"date", "DTSTART;VALUE=DATE:20260902", "DTEND;VALUE=DATE:20260904", false},
  };
  const SystemTime from = at("2027-03-10T00:00:00Z"), to = at("2027-04-10T00:00:00Z");
  FileStoreLimits whole;
  whole.max_occurrences_per_series = whole.max_steps_per_series = 10'000'000;
  for (const auto& form : forms) {
    for (const char* rule : rules) {
      const std::string text(rule);
      if (!form.sub_daily && (text.find("HOURLY") != text.npos || text.find("MINUTELY") != text.npos ||
                              text.find("SECONDLY") != text.npos || text.find("BYHOUR") != text.npos))
        continue;
      write_calendar(root / "series.ics", {vevent(std::string("UID:s@tests\r\n") + form.dtstart + "\r\n" + form.dtend +
                                                  "\r\nRRULE:" + rule + "\r\nSUMMARY:S\r\n")});
      auto late = store();
      auto got = late.events("series.ics", from, to);
      ASSERT_TRUE(got.ok()) << form.name << " " << rule << ": " << got.error();
      auto early = store(whole);
      auto all = early.events("series.ics", at("2026-09-01T00:00:00Z"), to);
      ASSERT_TRUE(all.ok()) << all.error();
      std::vector<std::string> want, have;
      for (const auto& e : *all)
        if (e.start < to && e.end > from) want.push_back(base::format_rfc3339_local(e.start, base::TimeFraction::none));
      for (const auto& e : *got) have.push_back(base::format_rfc3339_local(e.start, base::TimeFraction::none));
      EXPECT_EQ(have, want) << form.name << " " << rule;
      EXPECT_FALSE(want.empty()) << form.name << " " << rule;
    }
  }
}

// A series that cannot be read whole within the limits is left out with a note, and every
// other event of the range, of its calendar and of the others, is still imported. Only the
// size of the whole answer fails the import.
TEST_F(FileStore, ASeriesTooLargeToReadIsLeftOutAndTheRestImported) {
  write_calendar(root / "many.ics", {vevent("UID:weekly@many\r\nDTSTART:20261201T010000Z\r\nDTEND:20261201T020000Z\r\n"
                                            "RRULE:FREQ=WEEKLY\r\nSUMMARY:Weekly\r\n"),
                                     vevent("UID:counted@many\r\nDTSTART:20261101T010000Z\r\nDTEND:20261101T020000Z\r\n"
                                            "RRULE:FREQ=DAILY;COUNT=100\r\nSUMMARY:Counted\r\n"),
                                     vevent("UID:once@many\r\nDTSTART:20261210T010000Z\r\nDTEND:20261210T020000Z\r\n"
                                            "SUMMARY:Once\r\n")});
  write_calendar(root / "other.ics",
                 {vevent("UID:a@other\r\nDTSTART:20261214T010000Z\r\nDURATION:PT1H\r\nSUMMARY:A\r\n"),
                  vevent("UID:b@other\r\nDTSTART:20261201T000000Z\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\nSUMMARY:B\r\n")});
  const std::string file = (root / "many.ics").string();
  const std::vector<std::string> both{"many.ics", "other.ics"};
  struct Case {
    const char* what;
    void (*limit)(FileStoreLimits&);
    std::size_t events;  // of many.ics and other.ics
    std::string note;
  };
  const Case cases[] = {
      {"occurrences in the range", [](FileStoreLimits& l) { l.max_occurrences_per_series = 5; }, 4 + 1 + 3,
       "left out the repeating event \"Counted\" of " + file +
           ": it has more than 5 occurrences in the range; import a shorter range to read it"},
      {"steps from the first occurrence", [](FileStoreLimits& l) { l.max_steps_per_series = 31; }, 4 + 1 + 3,
       "left out the repeating event \"Counted\" of " + file +
           ": it has more than 31 occurrences before the end of the range; import a shorter range to read it"},
      {"nothing over", [](FileStoreLimits&) {}, 4 + 28 + 1 + 3, ""},
  };
  for (const auto& c : cases) {
    FileStoreLimits limits;
    c.limit(limits);
    notes.str("");
    auto s = store(limits);
    auto r = import_apple_calendar_sync({"2026-12-01T00:00:00Z", "2026-12-29T00:00:00Z", {}, both}, s);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(r->events.size(), c.events) << c.what;
    EXPECT_EQ(std::count_if(r->events.begin(), r->events.end(), [](auto& e) { return e.title == "Counted"; }),
              c.note.empty() ? 28 : 0)
        << c.what;
    EXPECT_EQ(notes.str(), c.note.empty() ? "" : "calendar import: " + c.note + "\n") << c.what;
  }
  FileStoreLimits limits;
  limits.max_event_bytes = 3 * sizeof(EventRecord);
  auto s = store(limits);
  auto r = import_apple_calendar_sync({"2026-12-01T00:00:00Z", "2026-12-29T00:00:00Z", {}, both}, s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The events of the range take more than 0 MiB; import a shorter range");
}

// A start of 2020 and an end of 2220 are both dates the clock holds, but their difference in
// its nanoseconds, or a later occurrence plus that length, is not: such an event ends at the
// clock's last second instead of overflowing it.
TEST_F(FileStore, AnEventOfCenturiesEndsWithinTheClock) {
  write_calendar(root / "centuries.ics",
                 {vevent("UID:long@tests\r\nDTSTART:20200106T093000Z\r\nDTEND:22611231T000000Z\r\n"
                         "RRULE:FREQ=YEARLY;COUNT=2\r\nRDATE:20261216T100000Z\r\n"
                         "RDATE;VALUE=PERIOD:20261217T100000Z/P20000D\r\nSUMMARY:Long\r\n"),
                  vevent("UID:days@tests\r\nDTSTART;VALUE=DATE:20200106\r\nDTEND:22500106T000000Z\r\n"
                         "SUMMARY:Days\r\n")});
  auto s = store();
  auto r = s.events("centuries.ics", at("2026-12-01T00:00:00Z"), at("2027-01-01T00:00:00Z"));
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> spans;
  for (const auto& e : *r) spans.push_back(e.title + " " + utc_text(e.start) + " " + utc_text(e.end));
  EXPECT_EQ(spans, (std::vector<std::string>{
                       "Days 2020-01-05T15:00:00Z 2250-01-05T15:00:00Z",
                       "Long 2020-01-06T09:30:00Z 2261-12-31T00:00:00Z",
                       "Long 2021-01-06T09:30:00Z 2261-12-31T23:59:59Z",
                       "Long 2026-12-16T10:00:00Z 2261-12-31T23:59:59Z",
                       "Long 2026-12-17T10:00:00Z 2081-09-19T10:00:00Z",
                   }));
}

TEST_F(FileStore, OfEventsSharingAnIdOnlyTheEarliestIsImported) {
  write_calendar(
      root / "twice.ics",
      {vevent("UID:twice@tests\r\nDTSTART:20261220T010000Z\r\nDTEND:20261220T020000Z\r\nSUMMARY:Later\r\n"),
       vevent("UID:twice@tests\r\nDTSTART:20261218T010000Z\r\nDTEND:20261218T020000Z\r\nSUMMARY:Earlier\r\n"),
       vevent("UID:twice@tests\r\nDTSTART:20261101T010000Z\r\nDTEND:20261101T020000Z\r\nSUMMARY:Before\r\n")});
  auto s = store();
  auto r = import_apple_calendar_sync(
      {"2026-12-01T00:00:00Z", "2027-01-01T00:00:00Z", {}, std::vector<std::string>{"twice.ics"}}, s);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->events.size(), 1u);
  EXPECT_EQ(r->events[0].title, "Earlier");
  EXPECT_EQ(r->events[0].start_at, "2026-12-18T10:00:00+09:00");
}

TEST_F(FileStore, AMissingFolderHasNoCalendars) {
  FileCalendarStore s(tmp / "none", {}, &notes);
  auto r = import_apple_calendar_sync({}, s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->calendars.empty());
  EXPECT_TRUE(r->events.empty());
}

// ---- calendars as other programs export them

TEST_F(FileStore, ExportedCalendarsKeepTheirNamesAndTexts) {
  for (const char* name : {"desktop.ics", "online.ics"})
    fs::copy(fs::path(APPLE_FIXTURES "/exported") / name, root / name);
  auto s = store();
  auto calendars = s.calendars();
  ASSERT_TRUE(calendars.ok()) << calendars.error();
  std::map<std::string, std::string> titles;
  for (const auto& c : *calendars) titles[c.id] = c.title;
  // The name typed as text, as a desktop suite writes it, and plain.
  EXPECT_EQ(titles["desktop.ics"], "Example");
  EXPECT_EQ(titles["online.ics"], "Team");

  auto desktop = s.events("desktop.ics", at("2026-12-01T00:00:00Z"), at("2027-01-01T00:00:00Z"));
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  ASSERT_EQ(desktop->size(), 2u);
  // Blanks at either end are the value's own; a fold takes one blank, not two; an alarm's
  // description is not the event's.
  EXPECT_EQ((*desktop)[0].title, "Monadnock Earth Festival ");
  EXPECT_EQ((*desktop)[0].location, " Room 5");
  EXPECT_EQ((*desktop)[0].notes, " two blanks: the first is the fold, the second is the note's own");
  EXPECT_EQ((*desktop)[1].title, "Review\\: \"draft\"; final, really \\ done\\qx");
  EXPECT_EQ((*desktop)[1].location, "Hall B");
  EXPECT_EQ((*desktop)[1].notes, "Line one\nLine two\n\ttabbed ");

  // A weekly series from 2020 in the file's zone: minus its EXDATE, plus its RDATE, one
  // occurrence moved.
  std::vector<std::string> online;
  for (const auto& e : events(s, "online.ics", "2026-12-14T00:00:00+01:00", "2026-12-25T00:00:00+01:00"))
    online.push_back(e.substr(0, e.find('|', e.find('|') + 1 + 1) + 26));
  EXPECT_EQ(online, (std::vector<std::string>{"Stand-up|0a1b2c3d4e5f@example.test|2026-12-14T17:30:00+09:00",
                                              "Stand-up|0a1b2c3d4e5f@example.test|2026-12-19T19:00:00+09:00",
                                              "Stand-up (late)|0a1b2c3d4e5f@example.test|2026-12-21T18:00:00+09:00",
                                              "Stand-up|0a1b2c3d4e5f@example.test|2026-12-24T17:30:00+09:00"}));
  auto one = s.events("online.ics", at("2026-12-14T00:00:00Z"), at("2026-12-15T00:00:00Z"));
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].notes, "Stand-up of the team. Agenda and notes live in the shared folder, one page a week.");
  EXPECT_EQ((*one)[0].location, "");
  EXPECT_EQ(notes.str(), "");
}

// The RFC's recurrence examples against the occurrences an independent implementation
// gives (fixtures/rfc5545/expected.txt): at the RFC's own dates, and in late ranges that are
// read in well under a second, however long ago the series began.
TEST_F(FileStore, TheRfcRecurrenceExamplesGiveTheirOccurrences) {
  fs::copy(APPLE_FIXTURES "/rfc5545/series.ics", root / "rfc.ics");
  std::ifstream expected(APPLE_FIXTURES "/rfc5545/expected.txt");
  ASSERT_TRUE(expected);
  auto s = store();
  ASSERT_TRUE(s.calendars().ok());
  std::map<std::string, std::vector<std::string>> got;  // of the current range, by series
  std::string range;
  std::size_t compared = 0;
  for (std::string line; std::getline(expected, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "range") {
      std::string to;
      words >> to;
      range = second + " " + to;
      const auto began = tamblor_test::thread_cpu();
      auto r = s.events("rfc.ics", at(second.c_str()), at(to.c_str()));
      const auto took = tamblor_test::thread_cpu() - began;
      ASSERT_TRUE(r.ok()) << range << ": " << r.error();
      if (at(to.c_str()) - at(second.c_str()) <= std::chrono::hours(24 * 31)) {
        EXPECT_LT(took, std::chrono::seconds(1)) << range;
      }
      got.clear();
      for (const auto& e : *r) got[e.id].push_back(utc_text(e.start));
      continue;
    }
    std::vector<std::string> want;
    for (std::size_t at = 0; at < second.size();) {
      const std::size_t comma = std::min(second.find(',', at), second.size());
      want.push_back(second.substr(at, comma - at));
      at = comma + 1;
    }
    EXPECT_EQ(got[first], want) << first << " in " << range;
    ++compared;
  }
  EXPECT_GT(compared, 50u);
  EXPECT_EQ(notes.str(), "");
}

// ---- rules of hours, minutes and seconds with parts, read by the days they allow

// The starts (UTC) of one calendar's events over a range, and how long the read took.
struct Read {
  std::vector<std::string> starts;
  std::chrono::steady_clock::duration took;
};

Read read_starts(FileCalendarStore& s, const std::string& id, const char* from, const char* to) {
  const auto began = std::chrono::steady_clock::now();
  auto r = s.events(id, at(from), at(to));
  Read out{{}, std::chrono::steady_clock::now() - began};
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  if (r.ok())
    for (const auto& e : *r) out.starts.push_back(utc_text(e.start));
  return out;
}

// A rule of minutes that allows one month of the year once stepped through every minute of
// the months it leaves out: this file took a quarter of an hour to import for 30 days of
// December, its rule of hours 17 s. Each shape below is read in well under a second, with
// the occurrences RFC 5545 gives it (worked out by hand in each comment).
TEST_F(FileStore, RulesOfHoursMinutesAndSecondsCostTheDaysTheyAllow) {
  struct Case {
    const char* rule;
    const char* dtstart;
    const char* from;
    const char* to;
    std::vector<std::string> starts;
  };
  const Case cases[] = {
      // The file of 126 bytes: no Sunday of March in the 30 days from mid-December.
      {"FREQ=MINUTELY;BYMONTH=3;BYDAY=-1SU", "20200106T093000Z", "2026-12-15T00:00:00Z", "2027-01-14T00:00:00Z", {}},
      {"FREQ=HOURLY;BYMONTH=3;BYDAY=-1SU", "20200106T093000Z", "2026-12-15T00:00:00Z", "2027-01-14T00:00:00Z", {}},
      {"FREQ=SECONDLY;BYMONTH=3;BYDAY=-1SU", "20200106T093000Z", "2026-12-15T00:00:00Z", "2027-01-14T00:00:00Z", {}},
      // In March, on a Sunday (2027-03-28): rules shorter than a month may not number their
      // weekdays (RFC 5545 3.3.10), so -1SU is every Sunday; every minute at the start's
      // second (:00), every hour at its minute (:30), every second.
      {"FREQ=MINUTELY;BYMONTH=3;BYDAY=-1SU",
       "20200106T093000Z",
       "2027-03-27T23:58:00Z",
       "2027-03-28T00:02:00Z",
       {"2027-03-28T00:00:00Z", "2027-03-28T00:01:00Z"}},
      {"FREQ=HOURLY;BYMONTH=3;BYDAY=-1SU",
       "20200106T093000Z",
       "2027-03-27T22:00:00Z",
       "2027-03-28T02:00:00Z",
       {"2027-03-28T00:30:00Z", "2027-03-28T01:30:00Z"}},
      {"FREQ=SECONDLY;BYMONTH=3;BYDAY=-1SU",
       "20200106T093000Z",
       "2027-03-27T23:59:58Z",
       "2027-03-28T00:00:02Z",
       {"2027-03-28T00:00:00Z", "2027-03-28T00:00:01Z"}},
      // Parts that never meet (there is no 30 February), walked over ten years and from 1700.
      {"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30", "20200106T093000Z", "2026-01-01T00:00:00Z", "2036-01-01T00:00:00Z", {}},
      {"FREQ=DAILY;BYHOUR=1,2,3;BYMINUTE=1,2,3;BYSECOND=1,2,3;BYMONTH=2;BYMONTHDAY=30",
       "20260301T090000Z",
       "2026-12-15T00:00:00Z",
       "2027-01-14T00:00:00Z",
       {}},
      {"FREQ=MINUTELY;BYYEARDAY=366;BYMONTH=1;COUNT=3",
       "17000101T000000Z",
       "2026-01-01T00:00:00Z",
       "2027-01-01T00:00:00Z",
       {}},
      // The last of each hour's two (BYSETPOS counts within the hour).
      {"FREQ=HOURLY;BYMINUTE=0,30;BYSETPOS=-1",
       "20261201T090000Z",
       "2026-12-01T09:00:00Z",
       "2026-12-01T12:00:00Z",
       {"2026-12-01T09:30:00Z", "2026-12-01T10:30:00Z", "2026-12-01T11:30:00Z"}},
      // Every 5 hours from 00:00 on 30 November, on first and last days of months: the 1st
      // from 01:00 (25 hours on), the 31st from 01:00 (745 = 149 × 5), 1 January from 02:00
      // (770 = 154 × 5).
      {"FREQ=HOURLY;INTERVAL=5;BYMONTHDAY=1,-1",
       "20261130T000000Z",
       "2026-12-01T00:00:00Z",
       "2027-01-02T00:00:00Z",
       {"2026-12-01T01:00:00Z", "2026-12-01T06:00:00Z", "2026-12-01T11:00:00Z", "2026-12-01T16:00:00Z",
        "2026-12-01T21:00:00Z", "2026-12-31T01:00:00Z", "2026-12-31T06:00:00Z", "2026-12-31T11:00:00Z",
        "2026-12-31T16:00:00Z", "2026-12-31T21:00:00Z", "2027-01-01T02:00:00Z", "2027-01-01T07:00:00Z",
        "2027-01-01T12:00:00Z", "2027-01-01T17:00:00Z", "2027-01-01T22:00:00Z"}},
      // Only 29 February has it: the next one is in 2028.
      {"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=29;BYHOUR=12;BYMINUTE=0;BYSECOND=0,30",
       "20260101T000000Z",
       "2026-01-01T00:00:00Z",
       "2029-01-01T00:00:00Z",
       {"2028-02-29T12:00:00Z", "2028-02-29T12:00:30Z"}},
      // The last day of the year, from its end.
      {"FREQ=HOURLY;BYYEARDAY=-1;BYHOUR=22,23",
       "20260101T001500Z",
       "2026-06-01T00:00:00Z",
       "2028-01-01T00:00:00Z",
       {"2026-12-31T22:15:00Z", "2026-12-31T23:15:00Z", "2027-12-31T22:15:00Z", "2027-12-31T23:15:00Z"}},
      // Monday of week 1, weeks from Monday with week 1 the first of four days or more: 29
      // December 2025 (week 1 of 2026) and 4 January 2027.
      {"FREQ=MINUTELY;INTERVAL=30;BYWEEKNO=1;BYDAY=MO;BYHOUR=9",
       "20250101T000000Z",
       "2025-12-01T00:00:00Z",
       "2027-02-01T00:00:00Z",
       {"2025-12-29T09:00:00Z", "2025-12-29T09:30:00Z", "2027-01-04T09:00:00Z", "2027-01-04T09:30:00Z"}},
      // A count counts from the start: the Sundays of March at 09:30, five in 2020, four in
      // 2021, so the tenth is 6 March 2022.
      {"FREQ=HOURLY;BYMONTH=3;BYDAY=SU;BYHOUR=9;COUNT=10",
       "20200105T093000Z",
       "2022-01-01T00:00:00Z",
       "2023-01-01T00:00:00Z",
       {"2022-03-06T09:30:00Z"}},
      {"FREQ=HOURLY;BYMONTH=3;BYDAY=SU;BYHOUR=9;COUNT=10",
       "20200105T093000Z",
       "2021-03-20T00:00:00Z",
       "2021-04-01T00:00:00Z",
       {"2021-03-21T09:30:00Z", "2021-03-28T09:30:00Z"}},
  };
  for (const auto& c : cases) {
    write_calendar(root / "rule.ics", {vevent(std::string("UID:rule@tests\r\nDTSTART:") + c.dtstart +
                                              "\r\nRRULE:" + c.rule + "\r\nSUMMARY:Rule\r\n")});
    auto s = store();
    const Read r = read_starts(s, "rule.ics", c.from, c.to);
    EXPECT_EQ(r.starts, c.starts) << c.rule << " from " << c.from;
    EXPECT_LT(r.took, std::chrono::seconds(1)) << c.rule << " from " << c.from;
  }
  EXPECT_EQ(notes.str(), "");
}

// libical works out a zone's changes from its rules on a walk of its own: a rule of minutes
// there took minutes and hundreds of megabytes, one that never meets (30 February) had it look
// to the end of its years. Such rules are dropped; their observances still hold from their
// start.
TEST_F(FileStore, AZoneWhoseRulesChangeByTheMinuteOrNeverIsReadAtOnce) {
  write_calendar(root / "odd.ics",
                 {"BEGIN:VTIMEZONE\r\nTZID:Custom/Minutes\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                  "RRULE:FREQ=MINUTELY\r\nTZOFFSETFROM:+0500\r\nTZOFFSETTO:+0500\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n",
                  "BEGIN:VTIMEZONE\r\nTZID:Custom/Never\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                  "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\n"
                  "BEGIN:DAYLIGHT\r\nDTSTART:19700301T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30\r\n"
                  "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0400\r\nEND:DAYLIGHT\r\n"
                  "END:VTIMEZONE\r\n",
                  vevent("UID:minutes@tests\r\nDTSTART;TZID=Custom/Minutes:20261210T100000\r\nSUMMARY:Minutes\r\n"),
                  vevent("UID:never@tests\r\nDTSTART;TZID=Custom/Never:20261211T100000\r\nSUMMARY:Never\r\n")});
  auto s = store();
  const Read r = read_starts(s, "odd.ics", "2026-12-01T00:00:00Z", "2027-01-01T00:00:00Z");
  // +05:00 all along; +04:00 since March 1970, its one onset.
  EXPECT_EQ(r.starts, (std::vector<std::string>{"2026-12-10T05:00:00Z", "2026-12-11T06:00:00Z"}));
  EXPECT_LT(r.took, std::chrono::seconds(1));
}

// A series whose reading takes longer than its share of processor time is left out with a
// note, like one of too many occurrences; the rest of the calendar is imported.
TEST_F(FileStore, ASeriesThatTakesTooLongToReadIsLeftOut) {
  write_calendar(root / "slow.ics",
                 {vevent("UID:minutes@tests\r\nDTSTART:20261201T000000Z\r\nRRULE:FREQ=MINUTELY\r\nSUMMARY:Minutes\r\n"),
                  vevent("UID:once@tests\r\nDTSTART:20261201T120000Z\r\nSUMMARY:Once\r\n")});
  FileStoreLimits limits;
  limits.max_walk_time_per_series = std::chrono::milliseconds(0);
  auto s = store(limits);
  const Read r = read_starts(s, "slow.ics", "2026-12-01T00:00:00Z", "2026-12-02T00:00:00Z");
  EXPECT_EQ(r.starts, (std::vector<std::string>{"2026-12-01T12:00:00Z"}));
  EXPECT_EQ(notes.str(), "calendar import: left out the repeating event \"Minutes\" of " +
                             (root / "slow.ics").string() +
                             ": reading its occurrences takes more than 0 ms; import a shorter range to read it\n");
  // With its time it is read whole: 1,440 minutes.
  notes.str("");
  auto whole = store();
  EXPECT_EQ(read_starts(whole, "slow.ics", "2026-12-01T00:00:00Z", "2026-12-02T00:00:00Z").starts.size(), 1441u);
}

// ---- times as the RFC reads them (3.3.5, 3.3.10, 3.8.4.4, 3.8.5.2), worked out by hand from
// zoneinfo: New York is -05:00 in winter and -04:00 in summer (2026: from 8 March to 1
// November; 2027: from 14 March), Berlin +01:00 and +02:00 (2027: from 28 March), São Paulo
// -03:00 and, in 2018, -02:00 from 4 November at midnight; Bogota is -05:00.

// "title start end" (UTC) of the events of a fixture file over a range.
std::vector<std::string> spans_of(FileCalendarStore& s, const std::string& id, const char* from, const char* to) {
  auto r = s.events(id, at(from), at(to));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  std::vector<std::string> out;
  if (r.ok())
    for (const auto& e : *r) out.push_back(e.title + " " + utc_text(e.start) + " " + utc_text(e.end));
  return out;
}

struct Occurrences : FileStore {
  void SetUp() override {
    FileStore::SetUp();
    for (const char* name : {"extra-dates.ics", "wall-clock.ics", "this-and-future.ics"})
      fs::copy(fs::path(APPLE_FIXTURES "/occurrences") / name, root / name);
  }
};

TEST_F(Occurrences, ExtraDatesArePeriodsTooAndEachDateTakesTheZoneOfItsLine) {
  auto s = store();
  EXPECT_EQ(spans_of(s, "extra-dates.ics", "2026-12-01T00:00:00Z", "2027-01-01T00:00:00Z"),
            (std::vector<std::string>{
                // Berlin 11:30 (+01:00); the extra date in Bogota's time (-05:00), an hour as
                // the series; one in UTC.
                "Own zones 2026-12-04T10:30:00Z 2026-12-04T11:30:00Z",
                // The start, then periods: with an end, with a length, in New York (-05:00).
                "Periods 2026-12-09T10:00:00Z 2026-12-09T11:00:00Z",
                "Periods 2026-12-10T10:00:00Z 2026-12-10T12:00:00Z",
                "Periods 2026-12-11T10:00:00Z 2026-12-11T10:30:00Z",
                "Own zones 2026-12-11T16:30:00Z 2026-12-11T17:30:00Z",
                "Periods 2026-12-12T14:00:00Z 2026-12-12T14:30:00Z",
                // The file's own zone of +05:00, named with a blank before it.
                "Blank before the zone 2026-12-14T05:00:00Z 2026-12-14T06:00:00Z",
                "Own zones 2026-12-18T11:30:00Z 2026-12-18T12:30:00Z",
            }));
  EXPECT_EQ(notes.str(), "");
}

TEST_F(Occurrences, RepeatsStepOnTheWallClockOfTheirZone) {
  auto s = store();
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    std::vector<std::string> spans;
  };
  const Case cases[] = {
      // Midnight local and every two hours after, seen in summer: 00:00, 02:00, 04:00 local
      // are 04:00, 06:00, 08:00 UTC.
      {"every two hours",
       "2026-07-01T04:00:00Z",
       "2026-07-01T09:00:00Z",
       {"Every two hours 2026-07-01T04:00:00Z 2026-07-01T04:15:00Z",
        "Every two hours 2026-07-01T06:00:00Z 2026-07-01T06:15:00Z",
        "Every two hours 2026-07-01T08:00:00Z 2026-07-01T08:15:00Z"}},
      // 02:30 does not occur on 14 March 2027: read with the offset before the change (03:30
      // summer time); the day after is 02:30 summer time again.
      {"daily in the gap",
       "2027-03-10T00:00:00Z",
       "2027-03-20T00:00:00Z",
       {"Daily in the gap 2027-03-12T07:30:00Z 2027-03-12T08:30:00Z",
        "Daily in the gap 2027-03-13T07:30:00Z 2027-03-13T08:30:00Z",
        "Daily in the gap 2027-03-14T07:30:00Z 2027-03-14T08:30:00Z",
        "Daily in the gap 2027-03-15T06:30:00Z 2027-03-15T07:30:00Z"}},
      // Berlin: 02:30 on 28 March 2027 does not occur either.
      {"weekly in the gap",
       "2027-03-20T00:00:00Z",
       "2027-04-10T00:00:00Z",
       {"Weekly in the gap 2027-03-21T01:30:00Z 2027-03-21T02:30:00Z",
        "Weekly in the gap 2027-03-28T01:30:00Z 2027-03-28T02:30:00Z",
        "Weekly in the gap 2027-04-04T00:30:00Z 2027-04-04T01:30:00Z"}},
      // São Paulo's midnight of 4 November 2018 did not occur.
      {"midnight",
       "2018-10-20T00:00:00Z",
       "2018-11-20T00:00:00Z",
       {"Midnight 2018-10-28T03:00:00Z 2018-10-28T04:00:00Z", "Midnight 2018-11-04T03:00:00Z 2018-11-04T04:00:00Z",
        "Midnight 2018-11-11T02:00:00Z 2018-11-11T03:00:00Z"}},
      // 01:30 on 1 November 2026 occurs twice: it is the first, in summer time.
      {"twice",
       "2026-10-30T00:00:00Z",
       "2026-11-03T00:00:00Z",
       {"Daily at half past one 2026-10-31T05:30:00Z 2026-10-31T06:00:00Z",
        "Half past one 2026-11-01T05:30:00Z 2026-11-01T06:00:00Z",
        "Daily at half past one 2026-11-01T05:30:00Z 2026-11-01T06:00:00Z",
        "Daily at half past one 2026-11-02T06:30:00Z 2026-11-02T07:00:00Z"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto& span : spans_of(s, "wall-clock.ics", c.from, c.to))
      if (!span.starts_with("Every two hours") || c.spans.front().starts_with("Every two hours")) got.push_back(span);
    EXPECT_EQ(got, c.spans) << c.what;
  }
}

TEST_F(Occurrences, AnOverrideForThisAndLaterOccurrencesMovesThemAll) {
  auto s = store();
  EXPECT_EQ(spans_of(s, "this-and-future.ics", "2026-10-01T00:00:00Z", "2026-12-01T00:00:00Z"),
            (std::vector<std::string>{
                "Course 2026-10-01T17:00:00Z 2026-10-01T18:00:00Z",
                // 10:00 in Berlin's summer time, an hour.
                "Review 2026-10-05T08:00:00Z 2026-10-05T09:00:00Z",
                "Course 2026-10-08T17:00:00Z 2026-10-08T18:00:00Z",
                "Review 2026-10-12T08:00:00Z 2026-10-12T09:00:00Z",
                // From the 19th on at 14:00 local for half an hour, under the new title; the
                // course is cancelled from the 15th on.
                "Review (afternoons) 2026-10-19T12:00:00Z 2026-10-19T12:30:00Z",
                "Review (afternoons) 2026-10-26T13:00:00Z 2026-10-26T13:30:00Z",
                // One occurrence moved on its own keeps its own place.
                "Review (moved once) 2026-11-03T08:00:00Z 2026-11-03T09:00:00Z",
                "Review (afternoons) 2026-11-09T13:00:00Z 2026-11-09T13:30:00Z",
            }));
  // Each occurrence keeps its place in the series: the import keeps all six.
  auto r = import_apple_calendar_sync(
      {"2026-10-01T00:00:00Z", "2026-12-01T00:00:00Z", {}, std::vector<std::string>{"this-and-future.ics"}}, s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::count_if(r->events.begin(), r->events.end(), [](auto& e) { return e.title.starts_with("Review"); }),
            6);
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

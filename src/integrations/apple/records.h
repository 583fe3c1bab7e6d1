// Records of the calendar import command: its parameters (object or four-element array form)
// and its answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "commands/params.h"

namespace apple_calendar {

// Every field optional (null is absent); `days` defaults to 30 where it is used.
struct AppleCalendarImportParams {
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<std::int64_t> days;
  std::optional<std::vector<std::string>> calendar_ids;
};

// An object with the four keys (others ignored) or [start, end, days, calendarIds]. `days` is
// an integer literal within signed 64 bits: 30.0 and 3e1 are refused.
base::Result<AppleCalendarImportParams> decode_import_params(const base::json::Json& v);
// The same from the JSON text the page wrote, which also refuses a key given twice (a tree
// keeps only its last value).
base::Result<AppleCalendarImportParams> decode_import_params_text(std::string_view text);

struct AppleCalendarInfo {
  std::string id;
  std::string title;
  std::optional<std::string> source;
  bool read_only = false;
};

struct AppleCalendarEvent {
  std::optional<std::string> external_id;
  std::string title;
  std::optional<std::string> note;
  std::optional<std::string> location;
  std::string start_at;
  std::string end_at;
  bool all_day = false;
  std::string calendar_id;  // "apple:" + the calendar's id
  std::string calendar_title;
  std::optional<std::string> calendar_source;
  bool read_only = false;
};

struct AppleCalendarImportResult {
  std::vector<AppleCalendarInfo> calendars;
  std::vector<AppleCalendarEvent> events;
};

// Compact objects, keys in the records' order, absent values as null.
base::json::Json to_json(const AppleCalendarInfo& c);
base::json::Json to_json(const AppleCalendarEvent& e);
base::json::Json to_json(const AppleCalendarImportResult& r);
// The same objects written onto a text, exactly as compact(to_json(...)) writes them, and the
// size of an event's text.
void append_json(std::string& out, const AppleCalendarInfo& c);
void append_json(std::string& out, const AppleCalendarEvent& e);
std::size_t json_size(const AppleCalendarEvent& e);

}  // namespace apple_calendar

// The AppleCalendarImportParams parameter kind of the command table.
namespace commands {
template <>
struct Param<ParamType::calendar_params> {
  using type = apple_calendar::AppleCalendarImportParams;
  static base::Result<type> decode(const Json& v) { return apple_calendar::decode_import_params(v); }
  static base::Result<type> decode_text(std::string_view text, const fw::ByteParts&) {
    return apple_calendar::decode_import_params_text(text);
  }
};
}  // namespace commands

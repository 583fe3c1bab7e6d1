// Records of the calendar import command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "commands/params.h"

namespace apple_calendar {

// Every field optional; `days` defaults to 30 where it is used.
struct AppleCalendarImportParams {
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<std::uint64_t> days;
  std::optional<std::vector<std::string>> calendar_ids;
};

base::Result<AppleCalendarImportParams> decode_import_params(const base::json::Json& v);

}  // namespace apple_calendar

// The AppleCalendarImportParams parameter kind of the command table.
namespace commands {
template <>
struct Param<ParamType::calendar_params> {
  using type = apple_calendar::AppleCalendarImportParams;
  static base::Result<type> decode(const Json& v) { return apple_calendar::decode_import_params(v); }
};
}  // namespace commands

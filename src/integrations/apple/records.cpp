#include "integrations/apple/records.h"

namespace apple_calendar {

base::Result<AppleCalendarImportParams> decode_import_params(const base::json::Json& v) {
  namespace j = base::json;
  if (auto shape = j::expect_object(v, "AppleCalendarImportParams"); !shape) return base::err(shape.error());
  AppleCalendarImportParams p;
  auto start = j::decode_optional_field(v, "start", j::decode_string);
  if (!start) return base::err(start.error());
  p.start = std::move(*start);
  auto end = j::decode_optional_field(v, "end", j::decode_string);
  if (!end) return base::err(end.error());
  p.end = std::move(*end);
  auto days = j::decode_optional_field(v, "days", j::decode_u64);
  if (!days) return base::err(days.error());
  p.days = *days;
  auto ids = j::decode_optional_field(v, "calendarIds", j::decode_string_array);
  if (!ids) return base::err(ids.error());
  p.calendar_ids = std::move(*ids);
  return p;
}

}  // namespace apple_calendar

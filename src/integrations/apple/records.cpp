/*
 * Turns import parameters from JSON into a struct, and calendars and events back into JSON. Both
 * input shapes, object and array, go through one field routine that stops at the first error.
 * Output has two routes, a value tree from to_json and text appended directly by append_json; each
 * spells out the member names itself, so a changed field has to be changed in both.
 */
#include "integrations/apple/records.h"

#include <limits>

namespace apple_calendar {

namespace {

namespace j = base::json;
using Json = j::Json;

base::Result<std::int64_t> decode_i64(const Json& v) {
  // Unsigned numbers are kept out of this branch because they need the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // 9223372036854775807 is accepted; one more is an invalid value, while 1.5 or "7" is an
    // invalid type.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return base::err("invalid value: " + j::describe(v) + ", expected i64");
  }
  return base::err("invalid type: " + j::describe(v) + ", expected i64");
}

// A member that is missing (nullptr) or null is absent.
template <class F>
auto decode_nullable(const Json* v, F&& decode) -> base::Result<std::optional<std::decay_t<decltype(*decode(*v))>>> {
  using Value = std::decay_t<decltype(*decode(*v))>;
  // Absence is a success holding an empty optional, and decode is not called. A value that is
  // present but of the wrong type fails the whole decode.
  if (!v || v->is_null()) return std::optional<Value>();
  auto r = decode(*v);
  if (!r) return base::err(std::move(r).error());
  return std::optional(std::move(r).value());
}

// The four fields in order, each found by `member(key, position)`.
template <class Member>
base::Result<AppleCalendarImportParams> decode_fields(Member&& member) {
  // The object form uses only the names and the array form only the positions, so changing a
  // position alters what arrays mean.
  auto start = decode_nullable(member("start", 0), j::decode_string);
  if (!start) return base::err(start.error());
  auto end = decode_nullable(member("end", 1), j::decode_string);
  if (!end) return base::err(end.error());
  auto days = decode_nullable(member("days", 2), decode_i64);
  if (!days) return base::err(days.error());
  auto ids = decode_nullable(member("calendarIds", 3), j::decode_string_array);
  if (!ids) return base::err(ids.error());
  return AppleCalendarImportParams{std::move(*start), std::move(*end), *days, std::move(*ids)};
}

Json nullable(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Writes onto a text, or only counts what it would write.
struct Counter {
  // Counts bytes. It offers the same += as std::string, which lets the writers below take either
  // one.
  std::size_t size = 0;
  Counter& operator+=(std::string_view s) {
    size += s.size();
    return *this;
  }
};

void write_string(std::string& out, std::string_view s) { j::append_string(out, s); }
// Has to count exactly what append_string would add, quotes and escapes included, or json_size is
// wrong.
void write_string(Counter& out, std::string_view s) { out.size += j::string_size(s); }

template <class Out>
void write_nullable(Out& out, const std::optional<std::string>& s) {
  // An absent text becomes a bare null, while an empty one is still written as a quoted string.
  if (s) {
    write_string(out, *s);
  } else {
    out += "null";
  }
}

template <class Out>
void write_event(Out& out, const AppleCalendarEvent& e) {
  // Each later key carries its own leading comma and the last piece closes the object, so no
  // member can be left out: absent texts are written as null.
  out += "{\"externalId\":";
  write_nullable(out, e.external_id);
  out += ",\"title\":";
  write_string(out, e.title);
  out += ",\"note\":";
  write_nullable(out, e.note);
  out += ",\"location\":";
  write_nullable(out, e.location);
  out += ",\"startAt\":";
  write_string(out, e.start_at);
  out += ",\"endAt\":";
  write_string(out, e.end_at);
  out += e.all_day ? ",\"allDay\":true" : ",\"allDay\":false";
  out += ",\"calendarId\":";
  write_string(out, e.calendar_id);
  out += ",\"calendarTitle\":";
  write_string(out, e.calendar_title);
  out += ",\"calendarSource\":";
  write_nullable(out, e.calendar_source);
  out += e.read_only ? ",\"readOnly\":true}" : ",\"readOnly\":false}";
}

}  // namespace

base::Result<AppleCalendarImportParams> decode_import_params(const Json& v) {
  if (v.is_array()) {
    // The exact length keeps positions 0 to 3 within the array. An absent field must be given as
    // null, not dropped.
    if (v.size() != 4)
      return base::err("invalid length " + std::to_string(v.size()) +
                       ", expected struct AppleCalendarImportParams with 4 elements");
    return decode_fields([&](const char*, std::size_t i) { return &v[i]; });
  }
  if (auto shape = j::expect_object(v, "AppleCalendarImportParams"); !shape) return base::err(shape.error());
  return decode_fields([&](const char* key, std::size_t) -> const Json* {
    auto it = v.find(key);
    // Points into the given value, which outlives the decoding.
    return it == v.end() ? nullptr : &*it;
  });
}

base::Result<AppleCalendarImportParams> decode_import_params_text(std::string_view text) {
  // Repeats have to be caught in the text, before parsing leaves one value per key. A failed scan
  // is not an error here: the parse below reads the same text and decides.
  if (auto members = j::object_members(text)) {
    for (const auto& m : *members)
      if (m.repeated) return base::err("duplicate field `" + j::clip(m.key) + "`");
  }
  auto parsed = j::parse(text);
  if (!parsed) return base::err(std::move(parsed).error());
  return decode_import_params(*parsed);
}

Json to_json(const AppleCalendarInfo& c) {
  Json out = Json::object();
  out["id"] = c.id;
  out["title"] = c.title;
  out["source"] = nullable(c.source);
  out["readOnly"] = c.read_only;
  return out;
}

Json to_json(const AppleCalendarEvent& e) {
  Json out = Json::object();
  out["externalId"] = nullable(e.external_id);
  out["title"] = e.title;
  out["note"] = nullable(e.note);
  out["location"] = nullable(e.location);
  out["startAt"] = e.start_at;
  out["endAt"] = e.end_at;
  out["allDay"] = e.all_day;
  out["calendarId"] = e.calendar_id;
  out["calendarTitle"] = e.calendar_title;
  out["calendarSource"] = nullable(e.calendar_source);
  out["readOnly"] = e.read_only;
  return out;
}

Json to_json(const AppleCalendarImportResult& r) {
  Json out = Json::object();
  // Set before the loop so that an empty result still carries [] for calendars, and likewise for
  // events.
  out["calendars"] = Json::array();
  for (const auto& c : r.calendars) out["calendars"].push_back(to_json(c));
  out["events"] = Json::array();
  for (const auto& e : r.events) out["events"].push_back(to_json(e));
  return out;
}

}  // namespace apple_calendar

namespace apple_calendar {

// Adds one complete object and no separator, so the caller supplies commas and brackets between
// records.
void append_json(std::string& out, const AppleCalendarInfo& c) {
  out += "{\"id\":";
  write_string(out, c.id);
  out += ",\"title\":";
  write_string(out, c.title);
  out += ",\"source\":";
  write_nullable(out, c.source);
  out += c.read_only ? ",\"readOnly\":true}" : ",\"readOnly\":false}";
}

void append_json(std::string& out, const AppleCalendarEvent& e) { write_event(out, e); }

// Runs the same writer as append_json, so the two cannot drift apart, and builds no text. The
// closing piece, for instance, counts 17 bytes for a read-only event and 18 otherwise.
std::size_t json_size(const AppleCalendarEvent& e) {
  Counter c;
  write_event(c, e);
  return c.size;
}

}  // namespace apple_calendar

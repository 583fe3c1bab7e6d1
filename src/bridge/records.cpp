/*
 * Turns the JSON of a page's request into a DesktopHttpRequest and packs the service's answer for
 * the page. The tree decoder and the text decoder share decode_object for the object form, so
 * field names, duplicates and missing-field errors are handled alike; the text decoder takes a
 * shorter way for the body. Answers go through ResponseWriter in a fixed order: begin, append_body
 * for each piece, then finish, which hands over the head and the body bytes separately. Decoding
 * failures come back as reason texts in the Result.
 */
#include "bridge/records.h"

#include <algorithm>
#include <array>

#include "bridge/rules.h"

namespace desktop_http {

namespace {

using base::json::Json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lower case, since response_headers compares folded names with this list. Set-Cookie is not on
// it, so response_headers never passes the service's cookies on to the page.
constexpr std::array<std::string_view, 3> ALLOWED_RESPONSE_HEADERS = {"content-type", "cache-control", "retry-after"};

// Strict: an entry must be an array of exactly two strings, and the first bad one fails the whole
// list. Order and repeated names are kept; names are neither folded nor filtered at this point.
base::Result<Pairs> decode_headers(const Json& v) {
  if (!v.is_array()) return base::err("invalid type: " + base::json::describe(v) + ", expected a sequence");
  Pairs out;
  out.reserve(v.size());
  for (const Json& pair : v) {
    if (!pair.is_array())
      return base::err("invalid type: " + base::json::describe(pair) + ", expected a tuple of size 2");
    if (pair.size() != 2)
      return base::err("invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2");
    auto name = base::json::decode_string(pair[0]);
    if (!name) return base::err(name.error());
    auto value = base::json::decode_string(pair[1]);
    if (!value) return base::err(value.error());
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

// Null succeeds with an empty optional; anything else has to decode as bytes and gives a present
// body, even one of no bytes. The record treats the two as different requests, so they must stay
// apart.
base::Result<std::optional<std::vector<std::uint8_t>>> decode_body(const Json& v) {
  if (v.is_null()) return std::optional<std::vector<std::uint8_t>>();
  auto bytes = base::json::decode_bytes(v);
  if (!bytes) return base::err(std::move(bytes).error());
  return std::optional(std::move(*bytes));
}

// The enumerators index FIELD_NAMES and the `seen` flags, and their order is also the element
// order of the array form, so the enum and the names have to change together. BODY must stay the
// last real field, because the missing-field check stops just before it.
enum Field { REQUEST_ID, GENERATION, PATH, METHOD, HEADERS, BODY, FIELD_COUNT };
constexpr std::array<std::string_view, FIELD_COUNT> FIELD_NAMES = {"requestId", "generation", "path",
                                                                   "method",    "headers",    "body"};

// Decodes one field into the record; the reason on failure.
base::Status decode_into(DesktopHttpRequest& r, Field f, const Json& v) {
  auto fail = [](std::string e) { return base::Status(base::err(std::move(e))); };
  switch (f) {
    case REQUEST_ID:
    case PATH:
    case METHOD: {
      auto s = base::json::decode_string(v);
      if (!s) return fail(std::move(s).error());
      (f == REQUEST_ID ? r.request_id : f == PATH ? r.path : r.method) = std::move(*s);
      return {};
    }
    case GENERATION: {
      auto g = base::json::decode_u64(v);
      if (!g) return fail(std::move(g).error());
      r.generation = *g;
      return {};
    }
    case HEADERS: {
      auto h = decode_headers(v);
      if (!h) return fail(std::move(h).error());
      r.headers = std::move(*h);
      return {};
    }
    case BODY: {
      auto b = decode_body(v);
      if (!b) return fail(std::move(b).error());
      r.body = std::move(*b);
      return {};
    }
    case FIELD_COUNT: break;
  }
  return {};
}

// The object form over its members in order, each given to `decode(record, field, member)`.
template <class Members, class Decode>
base::Result<DesktopHttpRequest> decode_object(const Members& members, Decode&& decode) {
  DesktopHttpRequest r;
  std::array<bool, FIELD_COUNT> seen{};
  // Members are taken in the order given: an unknown key is skipped, a repeated key is decoded
  // again and overwrites the earlier value, and the first member that fails ends the decoding
  // before a missing field is looked for.
  for (const auto& [key, member] : members) {
    // The position found is the enum value: "path" is at index 2, which is PATH.
    auto at = std::find(FIELD_NAMES.begin(), FIELD_NAMES.end(), key);
    if (at == FIELD_NAMES.end()) continue;
    auto f = static_cast<Field>(at - FIELD_NAMES.begin());
    if (auto s = decode(r, f, member); !s) return base::err(s.error());
    seen[f] = true;
  }
  // BODY alone may be left out. With both path and method absent the error names path, the lower
  // enumerator.
  for (int f = REQUEST_ID; f < BODY; ++f)
    if (!seen[f]) return base::err("missing field `" + std::string(FIELD_NAMES[f]) + "`");
  return r;
}

}  // namespace

base::Result<DesktopHttpRequest> decode_desktop_http_request(const Json& v) {
  DesktopHttpRequest r;
  if (v.is_object()) {
    // Holds views of the keys and pointers to the values inside `v`, so a large body is not copied
    // just to walk the members.
    std::vector<std::pair<std::string_view, const Json*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
    return decode_object(members, [](DesktopHttpRequest& r, Field f, const Json* m) { return decode_into(r, f, *m); });
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
      // Unlike the object form, the body's place must be filled here, with null for no body. With
      // four elements, fields 0 to 3 are decoded first, so a wrong type among them is reported
      // before the short length.
      if (i >= v.size())
        return base::err("invalid length " + std::to_string(v.size()) +
                         ", expected struct DesktopHttpRequest with 6 elements");
      if (auto s = decode_into(r, static_cast<Field>(i), v[i]); !s) return base::err(s.error());
    }
    if (v.size() > FIELD_COUNT)
      return base::err("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    return r;
  }
  return base::err("invalid type: " + base::json::describe(v) + ", expected struct DesktopHttpRequest");
}

base::Result<DesktopHttpRequest> decode_desktop_http_request_text(std::string_view text,
                                                                  const fw::ByteParts& parts) {
  auto members = base::json::object_members(text);
  if (!members) {
    // The array form and the values that are no record: through the tree (where a byte view
    // sent beside the text is only looked for as the record's body).
    auto tree = base::json::parse(text);
    if (!tree) return base::err(std::move(tree).error());
    if (tree->is_array() && tree->size() == 6 && (*tree)[5].is_string()) {
      // The string in the body's place is a key: its JSON text, quotes included, is looked up in
      // `parts`. With a match, an empty array takes its place so that the other five fields pass
      // through the common decoder, and the bytes are set afterwards. Without one, the string is
      // decoded like any other body value.
      if (const auto* part = parts.find(base::json::compact((*tree)[5]))) {
        // The body comes from the view as it is, never as a tree of numbers.
        (*tree)[5] = Json::array();
        auto request = decode_desktop_http_request(*tree);
        if (request) request->body = std::vector<std::uint8_t>(part->begin(), part->end());
        return request;
      }
    }
    return decode_desktop_http_request(*tree);
  }
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  fields.reserve(members->size());
  for (const auto& m : *members) fields.emplace_back(m.key, m.value);
  return decode_object(fields, [&parts](DesktopHttpRequest& r, Field f, std::string_view value) {
    // A literal null goes past the byte path to decode_into, which leaves the body absent.
    if (f == BODY && value != "null") {
      // The fast path, with the tree's own failures when it is not a byte array.
      auto bytes = commands::bytes_from_text(value, parts);
      if (!bytes) return base::Status(base::err(std::move(bytes).error()));
      r.body = std::move(*bytes);
      return base::Status();
    }
    auto tree = base::json::parse(value);
    if (!tree) return base::Status(base::err(std::move(tree).error()));
    return decode_into(r, f, *tree);
  });
}

void ResponseWriter::begin(std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers,
                           std::size_t body_hint, std::size_t body_limit) {
  Json list = Json::array();
  for (const auto& [name, value] : headers) list.push_back(Json::array({name, value}));
  // With status 200 and one header this gives
  // {"status":200,"headers":[["retry-after","5"]],"body":null}; the null holds the place of the
  // bytes that finish attaches.
  head_ = "{\"status\":" + std::to_string(status) + ",\"headers\":" + base::json::compact(list) + ",\"body\":null}";
  body_.clear();
  body_.reserve(body_hint);
  // With an announced size the room is already reserved, so the limit is switched off; zero makes
  // append_body skip reserve_body.
  body_limit_ = body_hint ? 0 : body_limit;
  begun_ = true;
}

void ResponseWriter::append_body(std::string_view bytes) {
  if (body_limit_) reserve_body(body_, bytes.size(), body_limit_);
  body_ += bytes;
}

void reserve_body(std::string& body, std::size_t more, std::size_t limit) {
  constexpr std::size_t GROWN_AS_STRINGS = 1 << 20;
  const std::size_t need = body.size() + more;
  // Example: 1,000,000 bytes held and 100,000 more need 1,100,000, which is above 1,048,576, so a
  // smaller buffer is raised to the whole limit and later appends up to it find room. The limit
  // only sizes the buffer: a need beyond it falls back to the string's own growth.
  if (need > body.capacity() && need > GROWN_AS_STRINGS && need <= limit) body.reserve(limit);
}

fw::RawAnswer ResponseWriter::finish() {
  fw::RawAnswer a{std::move(head_), {}};
  a.bytes.push_back(fw::AnswerBytes{{"body"}, std::move(body_)});
  // A moved-from string has unspecified content, so both members are set to a known empty state
  // for the next begin.
  head_.clear();
  body_ = std::string();
  begun_ = false;
  return a;
}

fw::RawAnswer desktop_http_answer(const DesktopHttpResponse& response) {
  ResponseWriter writer;
  // The body is complete here, so its exact size serves as the hint and no limit is needed.
  writer.begin(response.status, response.headers, response.body.size());
  writer.append_body(response.body);
  return writer.finish();
}

std::string encode_desktop_http_response(const DesktopHttpResponse& response) {
  return desktop_http_answer(response).expanded();
}

std::vector<std::pair<std::string, std::string>> response_headers(const std::vector<net::Header>& headers) {
  // Names in the order of their first appearance, each name's values together.
  std::vector<std::string> order;
  for (const auto& h : headers) {
    std::string lower = h.name;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (std::find(order.begin(), order.end(), lower) == order.end()) order.push_back(std::move(lower));
  }
  std::vector<std::pair<std::string, std::string>> out;
  // Example: Cache-Control: no-cache, Content-Type: text/html, cache-control: private come out as
  // the two cache-control values followed by content-type.
  for (const auto& name : order) {
    if (std::find(ALLOWED_RESPONSE_HEADERS.begin(), ALLOWED_RESPONSE_HEADERS.end(), name) ==
        ALLOWED_RESPONSE_HEADERS.end())
      continue;
    for (const auto& h : headers) {
      if (!net::header_name_equals(h.name, name)) continue;
      // Drops this value alone; other values under the same name still go out.
      if (!is_visible_ascii(h.value)) continue;
      out.emplace_back(name, h.value);
    }
  }
  return out;
}

}  // namespace desktop_http

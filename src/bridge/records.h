// The records of a bridged API request: the page's request as the dispatcher decodes it,
// and the answer the page receives, with the filter of the service's response headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "commands/params.h"
#include "net/http_types.h"

namespace desktop_http {

struct DesktopHttpRequest {
  std::string request_id;
  std::uint64_t generation = 0;
  std::string path;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  // Absent: no body; present and empty is another request.
  std::optional<std::vector<std::uint8_t>> body;
};

struct DesktopHttpResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // bytes
};

// The object form (keys requestId, generation, path, method, headers, body; others skipped)
// or the six-element array form. The error is the JSON reader's reason text.
base::Result<DesktopHttpRequest> decode_desktop_http_request(const base::json::Json& v);
// The same from the JSON text of the value, which must be well-formed (base::json::check):
// the body of the object form is read on the byte-array fast path, the other fields each
// from its own text, and no tree of the whole is built.
base::Result<DesktopHttpRequest> decode_desktop_http_request_text(std::string_view text,
                                                                  const fw::ByteParts& parts = {});

// {"status":N,"headers":[["name","value"],...],"body":[b,...]}, compact, built without a DOM.
std::string encode_desktop_http_response(const DesktopHttpResponse& response);

// The answer as the page receives it: {"status":N,"headers":[...],"body":null} with the body
// beside it, which the page script puts in place as the array of numbers.
fw::RawAnswer desktop_http_answer(const DesktopHttpResponse& response);

// The same answer made in pieces: the status and headers first, then the body as it arrives,
// held as bytes (a quarter of its number text).
class ResponseWriter {
 public:
  // `body_hint`: the body's announced size, to size the buffer once (0 when unknown);
  // `body_limit`: the most a body of unknown size may come to (see reserve_body; 0: none).
  void begin(std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers,
             std::size_t body_hint = 0, std::size_t body_limit = 0);
  bool begun() const { return begun_; }
  void append_body(std::string_view bytes);
  // The whole answer; the writer starts over afterwards.
  fw::RawAnswer finish();

 private:
  std::string head_;
  std::string body_;
  std::size_t body_limit_ = 0;
  bool begun_ = false;
};

// Makes room for `more` bytes in a body of unknown size that may come to `limit`. A small
// body grows as strings do; past 1 MiB it takes the room of `limit` at once. A block that
// large (the response limit, 64 MiB) is mapped on its own by the allocator: address space
// that becomes memory only as the bytes arrive, so the body is never copied to grow, holds
// only the pages of bytes it has, and goes back to the system whole when it is freed. Grown
// by doubling, each body would hold up to twice its bytes, plus the copy while it grows.
void reserve_body(std::string& body, std::size_t more, std::size_t limit);

// The service's headers that reach the page: content-type, cache-control and retry-after,
// each value only when all its bytes are TAB or visible ASCII. Names come out in lower case,
// grouped at the place of their first appearance, values in arrival order.
std::vector<std::pair<std::string, std::string>> response_headers(const std::vector<net::Header>& headers);

}  // namespace desktop_http

// The DesktopHttpRequest parameter kind of the command table.
namespace commands {
template <>
struct Param<ParamType::http_request> {
  using type = desktop_http::DesktopHttpRequest;
  static constexpr bool byte_views = true;
  static base::Result<type> decode(const Json& v) { return desktop_http::decode_desktop_http_request(v); }
  static base::Result<type> decode_text(std::string_view text, const fw::ByteParts& parts) {
    return desktop_http::decode_desktop_http_request_text(text, parts);
  }
};
}  // namespace commands

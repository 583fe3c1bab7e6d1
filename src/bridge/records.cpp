#include "bridge/records.h"

namespace desktop_http {

namespace {

using base::json::Json;

base::Result<std::vector<std::pair<std::string, std::string>>> decode_headers(const Json& v) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  if (!v.is_array()) return base::err("invalid type: " + base::json::describe(v) + ", expected a sequence");
  Pairs out;
  for (const Json& pair : v) {
    if (!pair.is_array()) return base::err("invalid type: " + base::json::describe(pair) + ", expected a tuple of size 2");
    if (pair.size() != 2) return base::err("invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2");
    auto name = base::json::decode_string(pair[0]);
    if (!name) return base::err(name.error());
    auto value = base::json::decode_string(pair[1]);
    if (!value) return base::err(value.error());
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

}  // namespace

base::Result<DesktopHttpRequest> decode_desktop_http_request(const Json& v) {
  if (auto shape = base::json::expect_object(v, "DesktopHttpRequest"); !shape) return base::err(shape.error());
  DesktopHttpRequest r;
  auto id = base::json::decode_field(v, "requestId", base::json::decode_string);
  if (!id) return base::err(id.error());
  r.request_id = std::move(*id);
  auto generation = base::json::decode_field(v, "generation", base::json::decode_u64);
  if (!generation) return base::err(generation.error());
  r.generation = *generation;
  auto path = base::json::decode_field(v, "path", base::json::decode_string);
  if (!path) return base::err(path.error());
  r.path = std::move(*path);
  auto method = base::json::decode_field(v, "method", base::json::decode_string);
  if (!method) return base::err(method.error());
  r.method = std::move(*method);
  auto headers = base::json::decode_field(v, "headers", decode_headers);
  if (!headers) return base::err(headers.error());
  r.headers = std::move(*headers);
  auto body = base::json::decode_optional_field(
      v, "body", [](const Json& b) { return base::json::decode_bytes(b); });
  if (!body) return base::err(body.error());
  r.body = std::move(*body);
  return r;
}

}  // namespace desktop_http

// Records that pages pass to the bridge's commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "commands/params.h"

namespace desktop_http {

struct DesktopHttpRequest {
  std::string request_id;
  std::uint64_t generation = 0;
  std::string path;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::vector<std::uint8_t>> body;
};

base::Result<DesktopHttpRequest> decode_desktop_http_request(const base::json::Json& v);

}  // namespace desktop_http

// The DesktopHttpRequest parameter kind of the command table.
namespace commands {
template <>
struct Param<ParamType::http_request> {
  using type = desktop_http::DesktopHttpRequest;
  static base::Result<type> decode(const Json& v) { return desktop_http::decode_desktop_http_request(v); }
};
}  // namespace commands

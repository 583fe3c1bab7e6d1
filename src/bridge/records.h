// Records that pages pass to the bridge's commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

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

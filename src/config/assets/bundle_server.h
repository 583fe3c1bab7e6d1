// Answers web-view requests to the local bundle's origin from an asset map. A path that names
// no file falls back, in the end, to "/index.html", whose client-side router shows the route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "config/assets/asset_map.h"

namespace config {

struct ResolvedAsset {
  std::vector<std::uint8_t> bytes;
  std::string content_type;
  std::optional<std::string> csp_header;  // no content security policy is configured: always absent
};

// Finds the file for a request path: the path itself, then with ".html", then with
// "/index.html", then "/index.html". Fails with "asset not found: <normalised path>".
base::Result<ResolvedAsset> resolve_asset(const AssetMap& map, std::string_view request_path);

// A scheme request as the framework hands it over. The handler is bound to the web view's
// origin when the web view is created, so the origin travels with the request.
struct BundleRequest {
  std::string method = "GET";
  std::string url;              // the full request URL, e.g. "tamblor://localhost/today?x=1"
  std::string web_view_origin;  // see bundle_web_view_origin
};

struct BundleResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::vector<std::uint8_t> body;
};

// The local bundle scheme handler: always answers, 200 with the file or 500 with the error.
BundleResponse serve_bundle_request(const AssetMap& map, const BundleRequest& request);

// The origin a web view is bound to, from its first URL: "null" for data URLs and URLs without
// a host, otherwise scheme "://" host, plus ":" port when the URL has one.
std::string bundle_web_view_origin(std::string_view first_url);

// Percent-decodes (invalid escapes stay as they are) and reads the result as UTF-8, replacing
// each invalid sequence with U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// Replaces each invalid UTF-8 sequence with U+FFFD; valid text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace config

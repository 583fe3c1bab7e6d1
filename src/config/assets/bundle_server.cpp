/*
 * Turns a web-view request into a response taken from the asset map. The URL loses its query,
 * fragment and origin, the remaining path is decoded and normalised, and a fixed list of candidate
 * keys is tried until one yields bytes. The content type is then worked out from those bytes and
 * the requested path. A failed lookup also becomes a response, with the error text as its body. No
 * state is kept between requests.
 */
#include "config/assets/bundle_server.h"

#include "base/url.h"
#include "config/assets/content_type.h"
#include "config/origins.h"

namespace config {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Map keys start with "/", so "a.js" becomes "/a.js" while "/a.js" stays as it is.
std::string key_of(std::string_view text) {
  if (!text.empty() && text.front() == '/') return std::string(text);
  return "/" + std::string(text);
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one. Follows the
// "maximal subpart" practice: the bytes skipped for one U+FFFD are those that could still
// have begun a valid sequence.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& skip) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  skip = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The second byte has a narrower range after some lead bytes: below 0xA0 after 0xE0 would be
    // an overlong form, and above 0x9F after 0xED would be a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // The same idea for four bytes: below 0x90 after 0xF0 is overlong, and above 0x8F after 0xF4
    // lies past U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    // Counts the bytes accepted so far. For E2 82 41 the third byte fails with `skip` at 2, so one
    // U+FFFD stands for E2 82 and the "A" is read afresh.
    skip = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t skip = 1;
    const std::size_t n = valid_sequence(bytes, i, skip);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(REPLACEMENT);
      i += skip;
    }
  }
  return out;
}

std::string percent_decode_lossy(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end stays literal. "%2F" gives 2 * 16 +
    // 15 = 47, which is "/".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      raw.push_back(text[i]);
    }
  }
  // UTF-8 is checked only after all escapes are decoded, because one character can span several of
  // them, as in "%C3%A9".
  return utf8_lossy(raw);
}

base::Result<ResolvedAsset> resolve_asset(const AssetMap& map, std::string_view request_path) {
  std::string_view trimmed = request_path;
  // Only one trailing slash goes: "/today/" becomes "/today", and "/" becomes empty and so selects
  // "index.html".
  if (ends_with(trimmed, "/")) trimmed.remove_suffix(1);
  std::string normalised = percent_decode_lossy(trimmed);
  if (normalised.empty()) {
    normalised = "index.html";
  } else if (normalised.front() == '/') {
    normalised.erase(0, 1);
  }

  const std::string key = key_of(normalised);
  // For "/today" the keys are "/today", "/today.html", "/today/index.html" and "/index.html". The
  // order decides which file wins.
  const std::string candidates[] = {key, key_of(normalised + ".html"), key_of(normalised + "/index.html"),
                                    "/index.html"};
  for (const std::string& candidate : candidates) {
    std::optional<std::vector<std::uint8_t>> bytes = map.get(candidate);
    if (!bytes) continue;
    if (ends_with(candidate, ".html")) {
      // Pages are handed on as text; the bundle's pages are valid UTF-8 and so stay as built.
      const std::string_view as_text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      std::string text = utf8_lossy(as_text);
      if (text.size() != bytes->size() || text != as_text) bytes->assign(text.begin(), text.end());
    }
    ResolvedAsset asset;
    // The requested path is passed here, not the candidate that matched. When "today" is answered
    // by "/index.html" and the bytes carry no signature, the missing extension still leads to
    // "text/html". Detection must come before the bytes are moved out.
    asset.content_type = std::string(detect_content_type(*bytes, normalised));
    asset.bytes = std::move(*bytes);
    return asset;
  }
  return base::err("asset not found: " + normalised);
}

BundleResponse serve_bundle_request(const AssetMap& map, const BundleRequest& request) {
  std::string_view url = request.url;
  const std::size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  std::string_view path;
  // A URL that does not begin with the bundle's origin leaves the path empty, which resolves like
  // "/".
  if (url.substr(0, LOCAL_BUNDLE_ORIGIN.size()) == LOCAL_BUNDLE_ORIGIN) path = url.substr(LOCAL_BUNDLE_ORIGIN.size());

  BundleResponse response;
  base::Result<ResolvedAsset> asset = resolve_asset(map, path);
  if (asset.ok()) {
    response.status = 200;
    response.headers.emplace_back("Access-Control-Allow-Origin", request.web_view_origin);
    response.headers.emplace_back("Content-Type", asset->content_type);
    if (asset->csp_header) response.headers.emplace_back("Content-Security-Policy", *asset->csp_header);
    response.body = std::move(asset->bytes);
  } else {
    response.status = 500;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.headers.emplace_back("Access-Control-Allow-Origin", request.web_view_origin);
    const std::string& message = asset.error();
    response.body.assign(message.begin(), message.end());
  }
  return response;
}

std::string bundle_web_view_origin(std::string_view first_url) {
  const base::Result<base::Url> url = base::Url::parse(first_url);
  // The parse result is tested first, since the later conditions read the parsed URL.
  if (!url.ok() || url->scheme() == "data" || url->host().empty()) return "null";
  return url->host_origin();
}

}  // namespace config

#include "integrations/ai_handoff/credentials.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/url.h"
#include "integrations/ai_handoff/config_writes.h"
#include "integrations/ai_handoff/frame.h"
#include "integrations/ai_handoff/text.h"

namespace ai_handoff {
namespace {

constexpr const char* BAD_API_BASE = "服务器地址无效";
constexpr const char* BAD_DEVICE_ID = "设备编号无效";
constexpr const char* BAD_DEVICE_KEY = "连接密钥无效";
constexpr const char* BAD_DEVICE_NAME = "设备名无效";
constexpr const char* NO_CONNECTION = "本机没有可用的 Tamblor 连接，请重新连接";

// The longest an api base, a device name or a device key may be as given, blanks around it
// included. Their rules bound them far below it (a device name is at most 80 characters, 320
// bytes, once trimmed; a device key at most 256 bytes; an api base is a short origin with
// perhaps a path), so a longer value fails its own rule at once, before anything walks its
// bytes: the command runs on the main thread, and a page may send megabytes.
constexpr std::size_t MAX_GIVEN_BYTES = 4096;

bool is_token(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> normal_api_base(std::string_view given) {
  if (given.size() > MAX_GIVEN_BYTES || !text::is_valid_utf8(given)) return std::nullopt;
  auto url = base::Url::parse(text::trim(given));
  if (!url.ok()) return std::nullopt;
  if (url->scheme() != "http" && url->scheme() != "https") return std::nullopt;
  if (!url->has_host() || url->host().empty()) return std::nullopt;
  if (url->query() || url->fragment()) return std::nullopt;
  if (!url->username().empty() || !url->password().empty()) return std::nullopt;
  std::string href = url->href();
  while (!href.empty() && href.back() == '/') href.pop_back();
  // A base the hook script would refuse could never report: refuse it here instead.
  if (!hook_accepts_api_base(href)) return std::nullopt;
  return href;
}

std::optional<std::string> normal_device_name(std::string_view given) {
  if (given.size() > MAX_GIVEN_BYTES || !text::is_valid_utf8(given)) return std::nullopt;
  std::string_view name = text::trim(given);
  std::size_t count = 0;
  bool control = false;
  text::for_each_scalar(name, [&](char32_t c) {
    ++count;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) control = true;
  });
  if (count == 0 || count > 80 || control) return std::nullopt;
  return std::string(name);
}

std::string string_member(const nlohmann::ordered_json& value, const char* key) {
  if (!value.is_object()) return "";
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

bool hook_accepts_api_base(std::string_view base) {
  auto starts = [&](std::string_view p) { return base.substr(0, p.size()) == p; };
  bool pattern = starts("https://") || base == "http://localhost" || starts("http://localhost:") ||
                 base == "http://127.0.0.1" || starts("http://127.0.0.1:");
  if (!pattern) return false;
  for (unsigned char c : base) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
              c == '/' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Result<Credentials> Credentials::validated(std::string_view api_base, std::string_view device_id,
                                                 std::string_view device_name, std::string_view device_key) {
  auto base_url = normal_api_base(api_base);
  if (!base_url) return base::err(BAD_API_BASE);
  if (!is_token(device_id, 128)) return base::err(BAD_DEVICE_ID);
  if (!is_token(device_key, 256)) return base::err(BAD_DEVICE_KEY);
  auto name = normal_device_name(device_name);
  if (!name) return base::err(BAD_DEVICE_NAME);
  Credentials c;
  c.api_base_ = std::move(*base_url);
  c.device_id_ = std::string(device_id);
  c.device_name_ = std::move(*name);
  c.device_key_ = std::string(device_key);
  return c;
}

base::Result<Credentials> resolve_install_credentials(base::FileSystem& fs, const std::filesystem::path& home,
                                                      std::string_view device_id, std::string_view device_name,
                                                      std::string_view device_key, std::string_view api_base) {
  // Trimming stops at the first byte that is no white space, well-formed or not; a key too
  // long to be one is not looked at and fails the key's rule.
  const bool blank_key = device_key.size() <= MAX_GIVEN_BYTES && text::trim(device_key).empty();
  if (!blank_key) return Credentials::validated(api_base, device_id, device_name, device_key);

  auto read = read_optional(fs, credentials_path(home));
  if (!read.ok() || !*read) return base::err(NO_CONNECTION);
  auto stored = base::json::parse(**read);
  if (!stored.ok()) return base::err(NO_CONNECTION);
  if (string_member(*stored, "deviceId") != device_id) return base::err(NO_CONNECTION);
  auto kept = Credentials::validated(string_member(*stored, "apiBase"), device_id, device_name,
                                     string_member(*stored, "deviceKey"));
  if (!kept.ok()) {
    if (kept.error() == BAD_DEVICE_NAME) return base::err(BAD_DEVICE_NAME);
    return base::err(NO_CONNECTION);
  }
  return kept;
}

std::string credentials_text(const Credentials& c) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["apiBase"] = c.api_base();
  object["deviceId"] = c.device_id();
  object["deviceName"] = c.device_name();
  object["deviceKey"] = c.device_key();
  return base::json::pretty(object) + "\n";
}

}  // namespace ai_handoff

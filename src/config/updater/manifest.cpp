/*
 * Turns the text of a release manifest into a typed record and picks this platform's package out
 * of it. parse_manifest reads the version, notes and date and keeps the whole JSON in `raw`;
 * select_package later searches that JSON. A manifest without a usable package therefore still
 * parses, and its lack shows only on selection, so a caller can compare versions with is_newer
 * first. The functions share no state.
 */
#include "config/updater/manifest.h"

#include "base/url.h"

namespace updater {
namespace {

using base::json::Json;

// A missing key and a null both succeed with an empty optional; only a value of another type is an
// error. Callers test the Result first and the optional after it.
base::Result<std::optional<std::string>> optional_string(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return base::err(std::string("the release manifest's \"") + key + "\" is not a string");
  return std::optional<std::string>{it->get<std::string>()};
}

// Both members present as strings, or nothing.
std::optional<PackageRef> package_in(const Json& object) {
  // A wrongly shaped entry counts as absent, not as an error, so select_package can go on to its
  // next choice.
  if (!object.is_object()) return std::nullopt;
  auto url = object.find("url");
  auto sig = object.find("signature");
  if (url == object.end() || sig == object.end() || !url->is_string() || !sig->is_string()) return std::nullopt;
  return PackageRef{url->get<std::string>(), sig->get<std::string>()};
}

}  // namespace

std::vector<std::string> platform_keys() {
  std::string bare = std::string(PLATFORM_OS) + "-" + std::string(PLATFORM_ARCH);
  return {bare + "-" + std::string(PACKAGE_KIND), bare};
}

base::Result<ReleaseManifest> parse_manifest(std::string_view text) {
  auto json = base::json::parse(text, {.reject_duplicate_keys = false, .max_depth = 64});
  if (!json) return base::err("the release manifest is not JSON: " + json.error());
  if (!json->is_object()) return base::err("the release manifest is not a JSON object");
  ReleaseManifest m;
  const Json* version = nullptr;
  // The first key that is present and not null wins: {"version":null,"name":"1.2.0"} gives 1.2.0.
  // A version of another type, such as 3, also ends the search and is refused below, without a
  // look at "name".
  for (const char* key : {"version", "name"}) {
    auto it = json->find(key);
    if (it != json->end() && !it->is_null()) {
      version = &*it;
      break;
    }
  }
  if (!version) return base::err("the release manifest has no version");
  if (!version->is_string()) return base::err("the release manifest's version is not a string");
  m.version_text = version->get<std::string>();
  auto parsed = base::SemVer::parse(m.version_text);
  if (!parsed) return base::err("the release manifest's version \"" + m.version_text + "\" is not a semantic version");
  m.version = std::move(*parsed);
  auto notes = optional_string(*json, "notes");
  if (!notes) return base::err(notes.error());
  m.notes = std::move(*notes);
  auto date = optional_string(*json, "pub_date");
  if (!date) return base::err(date.error());
  m.pub_date = std::move(*date);
  // This move comes last because `version` points into this JSON and the lookups above read from
  // it.
  m.raw = std::move(*json);
  return m;
}

base::Result<PackageRef> select_package(const Json& raw, const std::vector<std::string>& keys) {
  if (auto platforms = raw.find("platforms"); platforms != raw.end() && platforms->is_object()) {
    // The order of `keys` is the order of preference. If the "linux-x86_64-tar" entry lacks its
    // signature, the "linux-x86_64" entry is tried next, then the top level.
    for (const auto& key : keys) {
      if (auto it = platforms->find(key); it != platforms->end()) {
        if (auto p = package_in(*it)) return *p;
      }
    }
  }
  if (auto p = package_in(raw)) return *p;
  std::string tried;
  for (const auto& key : keys) tried += (tried.empty() ? "" : ", ") + key;
  return base::err("the release manifest offers no package for this platform (tried " + tried + ")");
}

bool is_newer(const base::SemVer& offered, const base::SemVer& running) { return offered > running; }

bool is_https_url(std::string_view url) {
  auto parsed = base::Url::parse(url);
  return parsed && parsed->scheme() == "https" && !parsed->host().empty();
}

}  // namespace updater

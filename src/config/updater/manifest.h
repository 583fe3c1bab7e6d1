// The release manifest (latest.json) and the rules that turn it into an offered update:
// the version must be above the running one in semantic-version order, and the package is
// chosen by platform key.
//
// Platform keys on this build: "linux-x86_64-tar" (system, processor and package kind: the
// package is a gzip tar of the application folder), then "linux-x86_64". A manifest with
// `url` and `signature` at the top level serves every platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/semver.h"

namespace updater {

inline constexpr std::string_view PLATFORM_OS = "linux";
inline constexpr std::string_view PLATFORM_ARCH = "x86_64";
inline constexpr std::string_view PACKAGE_KIND = "tar";

// The keys tried in order: "<os>-<arch>-<kind>", then "<os>-<arch>".
std::vector<std::string> platform_keys();

struct PackageRef {
  std::string url;        // https only
  std::string signature;  // base64 of a minisign signature file
};

struct ReleaseManifest {
  std::string version_text;  // as the manifest wrote it
  base::SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  base::json::Json raw;  // the whole manifest as read, for the page
};

// Reads a manifest: an object with `version` (or `name`), optional `notes` and `pub_date`
// strings; other keys are kept only in `raw`.
base::Result<ReleaseManifest> parse_manifest(std::string_view text);

// The package for this platform: `platforms` under the keys of platform_keys() (an entry
// without both `url` and `signature` does not count), else the top-level `url` and
// `signature`. The failure names the keys tried.
base::Result<PackageRef> select_package(const base::json::Json& raw, const std::vector<std::string>& keys);

// True when `offered` is above `running`.
bool is_newer(const base::SemVer& offered, const base::SemVer& running);

// True for a URL whose scheme is https and that names a host.
bool is_https_url(std::string_view url);

}  // namespace updater

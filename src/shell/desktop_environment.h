// The run-time environment record and what pages are told of it. The release build always
// works against the production service.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"

namespace desktop_environment {

inline constexpr const char* DEFAULT_LOCAL_URL = "http://localhost:9000";

struct EnvironmentSnapshot {
  std::string environment;
  std::string localUrl;
  std::string effectiveUrl;
  bool developerMode = false;

  base::json::Json to_json() const;
};

struct EnvironmentConfig {
  std::string environment = "production";
  std::string localUrl = DEFAULT_LOCAL_URL;

  // Developer mode off: the production default.
  static EnvironmentConfig default_for(bool developer_mode);
  // Developer mode off: "production", this record's local URL, the production origin.
  EnvironmentSnapshot snapshot(bool developer_mode) const;

  base::json::Json to_json() const;
  // An object with both members (others skipped, none twice) or the two-element array.
  static base::Result<EnvironmentConfig> from_json(const base::json::Json& value);
  bool operator==(const EnvironmentConfig&) const = default;
};

}  // namespace desktop_environment

/*
 * Converts the environment record to and from JSON and derives the snapshot that pages receive.
 * to_json writes the object shape, which from_json reads back; from_json also takes a two-element
 * array. The snapshot carries over only the record's local URL, so a different stored environment
 * changes nothing that pages are told.
 */
#include "shell/desktop_environment.h"

#include "config/build_settings.h"

namespace desktop_environment {

using base::json::Json;

base::json::Json EnvironmentSnapshot::to_json() const {
  Json out = Json::object();
  out["environment"] = environment;
  out["localUrl"] = localUrl;
  out["effectiveUrl"] = effectiveUrl;
  out["developerMode"] = developerMode;
  return out;
}

EnvironmentConfig EnvironmentConfig::default_for(bool /*developer_mode*/) { return EnvironmentConfig{}; }

EnvironmentSnapshot EnvironmentConfig::snapshot(bool /*developer_mode*/) const {
  // No build offers another environment: the service is the production one.
  return EnvironmentSnapshot{"production", localUrl, std::string(config::PRODUCTION_WEB_ORIGIN), false};
}

base::json::Json EnvironmentConfig::to_json() const {
  Json out = Json::object();
  out["environment"] = environment;
  out["localUrl"] = localUrl;
  return out;
}

base::Result<EnvironmentConfig> EnvironmentConfig::from_json(const base::json::Json& value) {
  EnvironmentConfig out;
  if (value.is_array()) {
    // Position alone gives the meaning here: first the environment, then the local URL. Other
    // lengths are refused.
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_string()) {
      return base::err(std::string("expected [environment, localUrl]"));
    }
    out.environment = value[0].get<std::string>();
    out.localUrl = value[1].get<std::string>();
    return out;
  }
  if (!value.is_object()) return base::err(std::string("expected an object"));
  bool seen_env = false, seen_url = false;
  // Members with other names are skipped without a look at their type. The environment's text is
  // not compared with known names.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "environment" || it.key() == "localUrl") {
      bool& seen = it.key() == "environment" ? seen_env : seen_url;
      if (seen) return base::err("duplicate field `" + it.key() + "`");
      seen = true;
      if (!it.value().is_string()) return base::err(it.key() + ": expected a string");
      (it.key() == "environment" ? out.environment : out.localUrl) = it.value().get<std::string>();
    }
  }
  // The flags are needed because out starts with defaults: {"environment": "production"} alone
  // would otherwise pass with the default local URL.
  if (!seen_env) return base::err(std::string("missing field `environment`"));
  if (!seen_url) return base::err(std::string("missing field `localUrl`"));
  return out;
}

}  // namespace desktop_environment

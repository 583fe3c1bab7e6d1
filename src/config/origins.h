// Where the application's own pages live. Everything that compares a page URL with the
// embedded bundle or the service reads these names, never a literal of its own.
#pragma once

#include <string_view>

#include "config/build_settings.h"

namespace config {

// The origin under which web views load the embedded bundle: a custom scheme of our own,
// host "localhost", no port.
inline constexpr std::string_view LOCAL_BUNDLE_SCHEME = "tamblor";
inline constexpr std::string_view LOCAL_BUNDLE_ORIGIN = "tamblor://localhost";

// The service's production hosts, as the capability grants and navigation rules see them.
inline constexpr auto& SERVICE_HOSTS = PRODUCTION_WEB_HOSTS;

// The three custom schemes of the application core's own pages.
inline constexpr std::string_view START_SCHEME = "tamblor-start";
inline constexpr std::string_view SETTINGS_SCHEME = "tamblor-settings";
inline constexpr std::string_view MIGRATION_SCHEME = "tamblor-migration";

}  // namespace config

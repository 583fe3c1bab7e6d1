// The capability grants as the configuration states them: which windows, and which page
// URLs within them, may call which of the framework's plug-in commands. They are resolved
// once into the CommandAuthority (command_authority.h); nothing reads them afterwards.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct CapabilityGrant {
  std::string identifier;
  // Glob patterns matched against the calling window's label.
  std::vector<std::string> windows;
  // Glob patterns matched against the calling web view's label.
  std::vector<std::string> webviews;
  // Whether calls from the application's own pages may use the grant.
  bool local = false;
  // URL patterns (url_pattern.h) that the URL of a call from any other page may match.
  std::vector<std::string> remote_urls;
  // The plug-in command keys granted, "plugin:<plug-in>|<command>".
  std::vector<std::string> commands;
};

// Every plug-in command name begins with this.
inline constexpr std::string_view PLUGIN_COMMAND_PREFIX = "plugin:";

// The framework's command through which a page collects the messages queued on one of its
// channels. It is never judged: a page may only read the channels it was handed.
inline constexpr std::string_view CHANNEL_FETCH_COMMAND = "plugin:__channel|fetch";

// The plug-in commands every page of every granted window may call (88 keys).
std::span<const std::string_view> core_command_keys();
// The plug-in commands only the business windows may call (11 keys).
std::span<const std::string_view> business_only_command_keys();

// The three grants, in the order the configuration lists them: "default",
// "offline-migration", "desktop-login". Their remote patterns are built on SERVICE_HOSTS.
std::vector<CapabilityGrant> default_capability_grants();

}  // namespace config

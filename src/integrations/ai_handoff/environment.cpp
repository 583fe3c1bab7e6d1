/*
 * Builds the default Environment and supplies two of its hooks: a handler probe that goes through
 * command_output, and an opener that does not wait for its program.
 */
#include "integrations/ai_handoff/environment.h"

#include <cstdlib>

#include "base/url.h"
#include "integrations/ai_handoff/device_facts.h"

namespace ai_handoff {

Environment system_environment() {
  Environment env;
  if (const char* home = std::getenv("HOME")) env.home = std::string(home);
  return env;
}

bool xdg_app_registered_for(const Environment& env, std::string_view url) {
  auto parsed = base::Url::parse(url);
  if (!parsed.ok()) return false;
  ProgramCall call{"/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/" + std::string(parsed->scheme())}};
  // Blank output or a nonzero exit status gives no value, so both count as no handler.
  return command_output(env, call).has_value();
}

base::Status xdg_open_url(std::string_view url) {
  return base::spawn_detached("/usr/bin/xdg-open", {std::string(url)});
}

}  // namespace ai_handoff

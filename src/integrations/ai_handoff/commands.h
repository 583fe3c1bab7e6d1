// The eight ai_handoff_ commands of the AI-connection settings page. Each takes the
// calling web view's page URL (an error when the framework could not read it), the
// environment, and the decoded arguments in the dispatcher's order; each answers JSON
// (null for success without a value) or the user-facing error text. All synchronous,
// main thread; nothing is kept between calls.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "integrations/ai_handoff/environment.h"

namespace commands {
class Registry;
}

namespace ai_handoff {

// Binds the eight commands to the functions below, with the calling web view's URL and the
// system environment (made on first use and kept: it reads HOME then).
void register_commands(commands::Registry& registry);

using PageUrl = base::Result<std::string>;
using Answer = base::Result<nlohmann::ordered_json>;

Answer ai_handoff_install(const PageUrl& page, Environment& env, const std::vector<std::string>& hooks,
                          const std::string& device_id, const std::string& device_name, const std::string& device_key,
                          const std::string& api_base);
Answer ai_handoff_uninstall(const PageUrl& page, Environment& env, const std::vector<std::string>& hooks,
                            bool remove_key);
Answer ai_handoff_plan_install(const PageUrl& page, Environment& env, const std::vector<std::string>& hooks);
Answer ai_handoff_local_status(const PageUrl& page, Environment& env);
Answer ai_handoff_probe_apps(const PageUrl& page, Environment& env);
Answer ai_handoff_open(const PageUrl& page, Environment& env, const std::string& url);
Answer ai_handoff_machine_id(const PageUrl& page, Environment& env);
Answer ai_handoff_device_name(const PageUrl& page, Environment& env);

}  // namespace ai_handoff

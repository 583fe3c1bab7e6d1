/*
 * Binds the command names a page can call to the functions that carry them out. Each handler
 * passes on the calling page's URL, the shared environment and the call's arguments, and returns
 * the function's answer unchanged. The URL goes along unopened, so the decision whether the page
 * may call at all is left to the command function.
 */
#include "commands/registry.h"
#include "framework/window.h"
#include "integrations/ai_handoff/commands.h"
#include "integrations/ai_handoff/environment.h"

namespace ai_handoff {

namespace {

Environment& environment() {
  // Built on the first call and kept until the program ends; the language makes this first
  // construction happen once even with several threads. Handlers get a mutable reference to the
  // same object.
  static Environment env = system_environment();
  return env;
}

using Strings = std::vector<std::string>;

}  // namespace

void register_commands(commands::Registry& registry) {
  auto r = registry.owner<commands::Subsystem::ai_handoff>();
  r.bind<"ai_handoff_install">([](const fw::Webview& page, const Strings& hooks, const std::string& device_id,
                                  const std::string& device_name, const std::string& device_key,
                                  const std::string& api_base) {
    return ai_handoff_install(page.url(), environment(), hooks, device_id, device_name, device_key, api_base);
  });
  r.bind<"ai_handoff_uninstall">([](const fw::Webview& page, const Strings& hooks, bool remove_key) {
    return ai_handoff_uninstall(page.url(), environment(), hooks, remove_key);
  });
  r.bind<"ai_handoff_plan_install">([](const fw::Webview& page, const Strings& hooks) {
    return ai_handoff_plan_install(page.url(), environment(), hooks);
  });
  r.bind<"ai_handoff_local_status">(
      [](const fw::Webview& page) { return ai_handoff_local_status(page.url(), environment()); });
  r.bind<"ai_handoff_probe_apps">(
      [](const fw::Webview& page) { return ai_handoff_probe_apps(page.url(), environment()); });
  r.bind<"ai_handoff_machine_id">(
      [](const fw::Webview& page) { return ai_handoff_machine_id(page.url(), environment()); });
  r.bind<"ai_handoff_device_name">(
      [](const fw::Webview& page) { return ai_handoff_device_name(page.url(), environment()); });
  r.bind<"ai_handoff_open">([](const fw::App&, const fw::Webview& page, const std::string& url) {
    return ai_handoff_open(page.url(), environment(), url);
  });
}

}  // namespace ai_handoff

// The shell's page commands, in the form the dispatcher's handlers call: the calling window
// where the command takes it, the decoded arguments, and a JSON answer or one error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "commands/registry.h"
#include "framework/app.h"
#include "shell/desktop_state.h"

// The shell-state parameter kind of the command table: the shell's managed state.
namespace commands {
template <>
struct Param<ParamType::shell_state> {
  using type = desktop::DesktopState;
};
}  // namespace commands

namespace desktop_commands {

using Json = base::json::Json;
using Answer = base::Result<Json>;

// Binds the shell's 26 commands to the functions below.
void register_commands(commands::Registry& registry);

// main
Answer hide_quick_add(fw::App& app, std::optional<std::uint64_t> session);
Answer get_tray_shortcut(const desktop::DesktopState& state);
Answer set_tray_shortcut(fw::App& app, const std::optional<std::string>& shortcut);
Answer get_quick_add_shortcut(const desktop::DesktopState& state);
Answer set_quick_add_shortcut(fw::App& app, const std::optional<std::string>& shortcut);
Answer get_quick_add_session(fw::App& app);
Answer set_quick_add_draft(fw::App& app, const fw::Window& window, const std::optional<std::string>& owner_id,
                           const std::string& draft);
Answer get_quick_add_draft(fw::App& app, const fw::Window& window);
Answer settings_ready(fw::App& app, const fw::Window& window);
Answer get_preferences(fw::App& app, const fw::Window& window);
Answer set_tray_visible(fw::App& app, const fw::Window& window, bool visible);
Answer set_autostart(fw::App& app, const fw::Window& window, bool enabled);
Answer get_app_offline(fw::App& app, const fw::Window& window);
Answer set_app_offline(fw::App& app, const fw::Window& window, bool enabled);
Answer get_environment(fw::App& app, const fw::Window& window);
Answer record_boot(fw::App& app, const fw::Window& window, const Json& event);
Answer record_input_focus(fw::App& app, const fw::Window& window, const std::string& event, const std::string& kind);
Answer notification_ready(fw::App& app, const fw::Window& window);
Answer notification_acknowledge(fw::App& app, const fw::Window& window, std::uint64_t token);
Answer open_notification_settings(fw::App& app);

// task (a worker of the asynchronous pool)
Answer set_environment(fw::App& app, const fw::Window& window, const std::string& environment,
                       const std::string& local_url);
Answer open_developer_settings(fw::App& app, const fw::Window& window);
Answer session_cookie_diagnostics(fw::App& app);

// a blocking job
Answer send_notification(fw::App& app, const fw::Window& window, const std::string& id, const std::string& title,
                         const std::string& body, const std::optional<std::string>& thing_id);
Answer notification_permission(fw::App& app);
Answer request_notification_permission(fw::App& app);

}  // namespace desktop_commands

namespace desktop {
// The environment refusal of the release build.
inline constexpr const char* ENVIRONMENT_REFUSAL = "正式版不提供连接环境配置";
// The release build opens no developer settings.
base::Status open_developer_settings(fw::App& app);
}  // namespace desktop

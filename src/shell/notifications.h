// User notifications: the set-up of the notification centre's delegate, permission, delivery
// of each page-given id at most once per run, and the click path back to the main page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "framework/app.h"
#include "framework/desktop_platform.h"
#include "shell/desktop_state.h"

namespace desktop_notifications {

using Json = base::json::Json;

inline constexpr const char* NOT_PACKAGED = "Native notifications require a packaged Tamblor app";
inline constexpr auto PERMISSION_QUERY_LIMIT = std::chrono::seconds(10);
inline constexpr auto PERMISSION_REQUEST_LIMIT = std::chrono::seconds(120);
inline constexpr auto DELIVERY_LIMIT = std::chrono::seconds(10);

// What a delivered notification carries so that a click can be routed back; its compact
// JSON is the notification request's identifier.
struct NotificationTarget {
  std::string id;
  std::string origin;
  std::optional<std::string> thing_id;

  std::string to_identifier() const;
  static base::Result<NotificationTarget> decode(std::string_view identifier);
  bool operator==(const NotificationTarget&) const = default;
};

// ["<origin>","<id>"]
std::string delivery_key(const std::string& origin, const std::string& id);

// any: the origin of the calling window's page when it may use notifications: the service's
// own origin, or the main window's page of the local bundle while the start-up mode is local
// (answered as the bundle's origin).
base::Result<std::string> notification_window_origin(fw::App& app, const fw::Window& window);

struct DeliveryContext {
  fw::App app;
  fw::Window window;
  std::string identifier;
  std::string title;
  std::string body;
};

// Delivers under the `delivered` lock: false when the key was delivered before.
base::Result<bool> deliver_once(NotificationState& state, const std::string& key, const DeliveryContext& context);

// The unit that talks to the notification centre.
namespace platform {
base::Result<fw::NotificationCenter*> center(fw::App& app);
void setup(fw::App& app);
// "granted", "denied" or "default".
base::Result<std::string> permission(fw::App& app, base::Clock& clock);
base::Result<std::string> request_permission(fw::App& app, base::Clock& clock);
base::Status send(fw::App& app, base::Clock& clock, const std::string& identifier, const std::string& title,
                  const std::string& body);
}  // namespace platform

// main: a click on a notification that belongs to the service served now.
void activate_notification_click(fw::App& app, const NotificationTarget& target);

// ---- commands
base::Result<Json> send_notification(fw::App& app, const fw::Window& window, const std::string& id,
                                     const std::string& title, const std::string& body,
                                     const std::optional<std::string>& thing_id);
base::Result<Json> notification_permission(fw::App& app);
base::Result<Json> request_notification_permission(fw::App& app);
base::Result<Json> open_notification_settings(fw::App& app);
base::Result<Json> notification_ready(fw::App& app, const fw::Window& window);
base::Result<Json> notification_acknowledge(fw::App& app, const fw::Window& window, std::uint64_t token);

}  // namespace desktop_notifications

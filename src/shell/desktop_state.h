// The shell's managed state and the notification module's state, in the least form the
// application core needs until the shell lands: the flags and texts that start-up, the
// run-event handler and the shortcut getters read.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace desktop {

enum class Environment { production };

struct DesktopState {
  // Set by the run-event handler on every exit request; nothing clears it.
  std::atomic<bool> quitting{false};
  std::atomic<bool> app_offline{false};
  std::atomic<bool> tray_visible{false};
  std::atomic<bool> settings_ready{false};

  mutable std::mutex environment_lock;
  std::optional<Environment> environment;

  mutable std::mutex shortcut_lock;
  std::optional<std::string> quick_add_shortcut;
  std::optional<std::string> tray_shortcut;
};

}  // namespace desktop

namespace desktop_notifications {

struct PendingNotificationClick {
  std::uint64_t token = 0;
  std::string thing_id;
  std::string origin;
};

struct NotificationState {
  std::mutex delivered_lock;
  std::set<std::string> delivered;
  std::mutex click_lock;
  std::optional<PendingNotificationClick> pending_click;
  std::uint64_t token_counter = 0;
};

}  // namespace desktop_notifications

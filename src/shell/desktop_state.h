// The shell's managed state and the notification module's state. Every lock-guarded field
// has a lock of its own, held for one read or write, except preferences_lock, which a writer
// of the preferences file holds across its whole load, change and save and which is always
// taken before any other shell lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/poison_mutex.h"
#include "shell/desktop_environment.h"

namespace panel_focus {

struct PanelFocusEntry {
  std::uint64_t generation = 0;
  bool restore_main = false;
};

// The showings of the two panels: one entry per label, generations shared by both.
struct PanelFocus {
  std::map<std::string, PanelFocusEntry> entries;
  std::uint64_t last_generation = 0;

  void begin(const std::string& label, bool main_frontmost, const std::optional<std::string>& previous);
  // The entry's restore_main when the showing is closed; none when nothing is closed.
  std::optional<bool> close(const std::string& label, std::optional<std::uint64_t> expected, bool frontmost);
};

}  // namespace panel_focus

namespace desktop {

class StartupGates;

// The installed outside-click monitor of the tray panel: the platform's token.
struct TrayClickMonitor {
  std::uint64_t token = 0;
};

// The business windows' pages after their web process ended (page_recovery.cpp).
struct PageRecovery {
  std::set<std::string> ended;                // labels of pages gone and not loaded again yet
  std::vector<base::Clock::SteadyTime> ends;  // the recent process ends, one each, oldest first
  bool scheduled = false;                     // a recovery waits on the main loop
  bool failed = false;                        // reloading stopped: the main window shows the failure notice
};

// The quick-add panel's draft as it is typed, held for the page that follows one whose web
// process ended (commands.cpp). In memory only.
struct QuickAddDraft {
  std::optional<std::string> owner_id;
  std::string text;
};

struct DesktopState {
  // Seams: the clock that tray debouncing reads, the file system the preferences go
  // through, and the process id that names the preferences writer's temporary files.
  base::Clock* clock = &base::real_clock();
  base::FileSystem* fs = &base::real_fs();
  long pid = 0;  // 0: the process's own id
  // The start-up plan's gates (shell/startup_gates.h), installed by the plan before the
  // application is built and never changed after; none: every gate closed.
  const StartupGates* startup_gates = nullptr;
  // Under the test driver only (TAMBLOR_TEST_PANELS_ON_DEMAND): the panels are built on their
  // first showing, not ahead of it, so a test can weigh the main window alone.
  std::atomic<bool> panels_on_demand{false};

  mutable std::mutex environment_lock;
  std::optional<desktop_environment::EnvironmentConfig> environment;

  mutable std::mutex tray_hidden_at_lock;
  std::optional<base::Clock::SteadyTime> tray_hidden_at;

  mutable std::mutex tray_click_monitor_lock;
  std::optional<TrayClickMonitor> tray_click_monitor;

  std::mutex preferences_lock;

  mutable std::mutex quick_add_shortcut_lock;
  std::optional<std::string> quick_add_shortcut;

  mutable std::mutex tray_shortcut_lock;
  std::optional<std::string> tray_shortcut;

  mutable std::mutex tray_anchor_lock;
  std::optional<std::pair<double, double>> tray_anchor;

  mutable std::mutex panel_focus_lock;
  panel_focus::PanelFocus panel_focus;

  mutable std::mutex page_recovery_lock;
  PageRecovery page_recovery;

  mutable std::mutex pending_settings_tab_lock;
  std::optional<std::string> pending_settings_tab;

  mutable std::mutex quick_add_draft_lock;
  std::optional<QuickAddDraft> quick_add_draft;

  std::atomic<bool> quitting{false};
  std::atomic<bool> tray_visible{false};
  std::atomic<bool> settings_ready{false};
};

}  // namespace desktop

namespace desktop_notifications {

struct PendingNotificationClick {
  std::string origin;
  std::string thing_id;
  std::uint64_t token = 0;
};

struct PendingClicks {
  std::optional<PendingNotificationClick> latest;
  std::uint64_t counter = 0;
};

class NotificationDelegate;

struct NotificationState {
  base::PoisonMutex<std::set<std::string>> delivered;
  base::PoisonMutex<PendingClicks> pending;
  // Seam: the clock the waits on the notification centre read.
  base::Clock* clock = &base::real_clock();
};

}  // namespace desktop_notifications

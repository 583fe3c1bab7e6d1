// The managed states of the start-up plan and the offline migration.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"

namespace desktop_startup {

enum class Mode { Undecided, LegacyRemote, LocalQualified, LocalLocked };

inline constexpr const char* INITIAL_PROGRESS_TEXT = "正在准备本机入口…";

// What the migration control page shows: the text, when it last changed, and whether the
// migration source is running.
struct Progress {
  std::string text;
  std::chrono::steady_clock::time_point changed_at;
  bool source = false;
};

struct FlushBarrier {
  std::set<std::string> pending;
  std::uint64_t epoch = 0;
};

// Four locks, always taken in the order of the members.
struct DesktopStartupState {
  // The progress text is stamped with the clock's time of creation; the stall rule of the
  // control page reads the same clock.
  explicit DesktopStartupState(base::Clock& c = base::real_clock())
      : clock(&c), progress{INITIAL_PROGRESS_TEXT, c.steady_now(), false} {}

  base::Clock* clock;

  mutable std::mutex progress_lock;
  Progress progress;
  mutable std::mutex generation_lock;
  std::optional<std::uint64_t> bootstrap_generation;
  mutable std::mutex mode_lock;
  Mode mode = Mode::Undecided;
  mutable std::mutex barrier_lock;
  FlushBarrier barrier;
};

}  // namespace desktop_startup

namespace desktop_migration {

struct PendingRun {
  std::string run_id;
  std::string phase;
};

struct DesktopMigrationState {
  std::mutex cache_lock;
  std::optional<PendingRun> cached;
  std::mutex operation_lock;
};

}  // namespace desktop_migration

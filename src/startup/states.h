// The managed states of the start-up plan and the offline migration. Both belong to one
// application instance: a test builds a second instance on the same folder as the next launch,
// with its own boot id, write sequence and file system.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "startup/serial_queue.h"

namespace fw {
class App;
}

namespace desktop_startup {

class BridgeSession;

enum class Mode { Undecided, LegacyRemote, LocalQualified, LocalLocked };

inline constexpr const char* INITIAL_PROGRESS_TEXT = "正在准备本机入口…";

// What the migration control page shows: the text, when it last changed, and whether the
// migration source is running.
struct Progress {
  std::string text;
  std::chrono::steady_clock::time_point changed_at;
  bool source = false;
};

// Business windows that still owe an acknowledgement of `epoch`. A revocation made off the
// main thread cannot list the windows itself: it leaves PENDING_WINDOWS in the set until the
// main thread has looked, so the barrier never reads as ready too early.
struct FlushBarrier {
  std::set<std::string> pending;
  std::uint64_t epoch = 0;
};
inline constexpr const char* PENDING_WINDOWS = "";

// The locks, in the order of the members where two are held: progress before mode, barrier
// before mode; the mode lock is the innermost. The identity lock is taken before any of them.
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

  // Serialises the revocation with the restore of a new login: revoke's in-memory and file
  // steps against restore's write and its return to LocalQualified. `restored_epoch` is the
  // barrier epoch under which the last successful restore wrote its record; the return to
  // LocalQualified is refused once a revocation has moved the epoch on.
  mutable std::mutex identity_lock;
  std::optional<std::uint64_t> restored_epoch;

  // Ends the process and starts it again (the framework's restart); tests replace it.
  std::function<void(const fw::App&)> restart;

  // The bridge's side of the local identity (startup/bridge_session.h), installed by the
  // bridge before the state is registered.
  const BridgeSession* bridge = nullptr;
};

}  // namespace desktop_startup

namespace desktop_migration {

// The run record of "pending.json", members in the order of the file's keys.
struct Pending {
  std::string run_id;
  std::string owner_id;
  std::string source_origin;
  base::json::Json local_session;
  std::string phase;
  std::optional<std::string> imported_boot_id;
};

// Lock order: the operation lock before the cache lock.
struct DesktopMigrationState {
  // The file-system seam of every migration and identity file, and where random bytes come
  // from. Set before the first command (tests only).
  base::FileSystem* fs = &base::real_fs();
  std::filesystem::path random_source = "/dev/urandom";
  // Overrides the data folder (tests of a folder that cannot be named: an empty path).
  std::optional<std::filesystem::path> data_dir;

  std::mutex cache_lock;
  std::optional<Pending> cached;
  std::mutex operation_lock;
  // The file work of the staged chunk writes, in the order their checks passed. A write is
  // queued under the operation lock, and whatever ends or replaces a run drains the queue
  // under it, so no chunk lands once the run is over.
  std::shared_ptr<SerialQueue> chunk_writes = std::make_shared<SerialQueue>();

  // Numbers the temporary files of the atomic writer, for every target.
  std::atomic<std::uint64_t> write_sequence{0};

  // This instance's boot id (or the error that kept it from being made), made on first use.
  std::once_flag boot_once;
  std::string boot_id;
  std::string boot_error;
};

}  // namespace desktop_migration

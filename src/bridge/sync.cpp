#include "bridge/sync.h"

namespace desktop_sync {

void DesktopSyncState::revoke() {
  if (auto guard = active.lock()) {
    for (auto& [id, entry] : (*guard)->entries) entry.task.abort();
    (*guard)->entries.clear();
  }
  if (auto guard = cancelled.lock()) (*guard)->clear();
}

void prune_cancel_tombstones(std::map<std::string, CancelTombstone>& map, std::chrono::steady_clock::time_point now) {
  std::erase_if(map, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.recorded).count() >= 60;
  });
}

}  // namespace desktop_sync

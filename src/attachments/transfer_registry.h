// The rules that uploads and downloads share: who owns a transfer (the window label and the
// generation of its begin), how many may be live (4 per kind), when a live one is stale (more
// than 600 s old, pruned by the next begin), and the cancel tombstones that let a cancel
// overtake its begin (at most 128 per kind, dropped by a later cancel 60 s after they were
// recorded, consumed by a begin of the same id whatever their age).
//
// Each live transfer carries a serial, so that whoever removes an entry later (a begin whose
// worker failed, the read that met the end, a finish) removes that entry only, never a newer
// transfer begun under the same id after a cancel.
//
// Lock order: pending before tombstones. Neither is held across a wait.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/poison_mutex.h"
#include "attachments/later.h"
#include "base/result.h"
#include "bridge/tasks.h"

namespace desktop_attachments {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t MAX_LIVE_TRANSFERS = 4;
inline constexpr std::size_t MAX_TOMBSTONES = 128;
inline constexpr std::chrono::seconds STALE_AFTER{600};
inline constexpr std::chrono::seconds TOMBSTONE_EXPIRY{60};
inline constexpr std::size_t MAX_TRANSFER_ID_BYTES = 100;
inline constexpr std::size_t MAX_CHUNK_BYTES = 262'144;
inline constexpr std::uint64_t MAX_TRANSFER_BYTES = 1ull << 30;

inline constexpr const char* STATE_UNAVAILABLE = "DESKTOP_STATE_UNAVAILABLE";
inline constexpr const char* CANCEL_BUSY = "DESKTOP_CANCEL_BUSY";

inline bool valid_transfer_id(std::string_view id) { return !id.empty() && id.size() <= MAX_TRANSFER_ID_BYTES; }

// A cancel of an id that was not live.
struct CancelTombstone {
  std::string owner;
  std::uint64_t generation = 0;
  Instant recorded;
};

// The codes of one kind.
struct KindCodes {
  const char* busy;
  const char* owner_mismatch;
  const char* aborted;
};

// What every pending record of a kind has; the kind adds its channels.
struct Owned {
  std::string owner;
  std::uint64_t generation = 0;
  Instant started;
  std::uint64_t serial = 0;

  bool owned_by(std::string_view label, std::uint64_t gen) const { return owner == label && generation == gen; }
};

template <class P>
struct PendingMap {
  std::map<std::string, P> entries;
  std::uint64_t next_serial = 0;
};

// The two maps of one kind. P derives from Owned and has abort(), which stops its worker.
template <class P>
class TransferRegistry {
 public:
  base::PoisonMutex<PendingMap<P>> pending;
  base::PoisonMutex<std::map<std::string, CancelTombstone>> tombstones;

  // Steps of a begin that has passed its own checks: the tombstone, the prune, the limit and
  // the registration, under one holding of the pending lock. `make` builds the record (and
  // starts its worker) only when every check passed; answers the new entry's serial.
  template <class Make>
  base::Result<std::uint64_t> admit(const std::string& id, std::string_view owner, std::uint64_t generation,
                                    const KindCodes& codes, Instant now, Make&& make) {
    auto pending_guard = pending.lock();
    if (!pending_guard) return base::err(STATE_UNAVAILABLE);
    PendingMap<P>& map = **pending_guard;
    {
      auto tomb_guard = tombstones.lock();
      if (!tomb_guard) return base::err(STATE_UNAVAILABLE);
      auto& tombs = **tomb_guard;
      if (auto t = tombs.find(id); t != tombs.end()) {
        const bool same = t->second.owner == owner && t->second.generation == generation;
        tombs.erase(t);
        return base::err(same ? codes.aborted : codes.owner_mismatch);
      }
    }
    for (auto it = map.entries.begin(); it != map.entries.end();) {
      if (now - it->second.started > STALE_AFTER) {
        it->second.abort();
        it = map.entries.erase(it);
      } else {
        ++it;
      }
    }
    if (map.entries.size() >= MAX_LIVE_TRANSFERS || map.entries.count(id)) return base::err(codes.busy);
    P record = make();
    record.owner = std::string(owner);
    record.generation = generation;
    record.started = now;
    record.serial = ++map.next_serial;
    const std::uint64_t serial = record.serial;
    map.entries.emplace(id, std::move(record));
    return serial;
  }

  // The begin of a transfer that passed its own checks: admit() it, and start its worker on
  // a thread of its own, whose stop signal the record's task handle raises. `fill(record)`
  // gives the record its ends of the worker's channels; the worker runs as `work(stop)`.
  // Answers the entry's serial.
  template <class Fill, class Work>
  base::Result<std::uint64_t> start(const std::string& id, std::string_view owner, std::uint64_t generation,
                                    const KindCodes& codes, Instant now, Fill&& fill, Work work) {
    return admit(id, owner, generation, codes, now, [&] {
      P record;
      auto signal = bridge_tasks::new_signal();
      record.task = bridge_tasks::TaskHandle(signal);
      fill(record);
      bridge_tasks::spawn(signal, std::move(work));
      return record;
    });
  }

  // The whole of a begin after its own checks: start() the transfer, then answer `done` with
  // settle_begin() once the worker's `started` answer came, on the worker's thread.
  template <class R, class Fill, class Work>
  void begin(const std::string& id, std::string_view owner, std::uint64_t generation, const KindCodes& codes,
             Instant now, Future<R> started, Fill&& fill, Work work, std::function<void(R)> done) {
    auto serial = start(id, owner, generation, codes, now, std::forward<Fill>(fill), std::move(work));
    if (!serial) return done(base::err(std::move(serial).error()));
    started.then([this, id, serial = *serial, codes, done = std::move(done)](std::optional<R> answer) {
      done(settle_begin(id, serial, std::move(answer), codes));
    });
  }

  // What a begin answers once its worker's started answer came (nothing: the worker ended
  // without one): a failure removes the transfer and stops its worker, and a transfer that a
  // cancel, a prune or a revocation removed meanwhile answers the kind's aborted code.
  template <class R>
  R settle_begin(const std::string& id, std::uint64_t serial, std::optional<R> started, const KindCodes& codes) {
    if (!started) return base::err(codes.aborted);
    if (!*started) {
      if (auto gone = take(id, serial)) gone->abort();
      return std::move(*started);
    }
    if (!live(id, serial)) return base::err(codes.aborted);
    return std::move(*started);
  }

  // The cancel of a page: the owner's live transfer is removed and its worker aborted; an id
  // that is not live leaves a tombstone.
  base::Status cancel(const std::string& id, std::string_view owner, std::uint64_t generation, const KindCodes& codes,
                      Instant now) {
    auto pending_guard = pending.lock();
    if (!pending_guard) return base::err(STATE_UNAVAILABLE);
    auto& entries = (*pending_guard)->entries;
    if (auto it = entries.find(id); it != entries.end()) {
      if (!it->second.owned_by(owner, generation)) return base::err(codes.owner_mismatch);
      it->second.abort();
      entries.erase(it);
      return {};
    }
    auto tomb_guard = tombstones.lock();
    if (!tomb_guard) return base::err(STATE_UNAVAILABLE);
    auto& tombs = **tomb_guard;
    for (auto it = tombs.begin(); it != tombs.end();) {
      it = now - it->second.recorded >= TOMBSTONE_EXPIRY ? tombs.erase(it) : std::next(it);
    }
    if (tombs.size() >= MAX_TOMBSTONES) return base::err(CANCEL_BUSY);
    tombs[id] = CancelTombstone{std::string(owner), generation, now};
    return {};
  }

  // The caller's live transfer under `id`, in the map whose lock the caller holds.
  static base::Result<P*> owned(PendingMap<P>& map, const std::string& id, std::string_view owner,
                                std::uint64_t generation, const KindCodes& codes, const char* not_found) {
    auto it = map.entries.find(id);
    if (it == map.entries.end()) return base::err(not_found);
    if (!it->second.owned_by(owner, generation)) return base::err(codes.owner_mismatch);
    return &it->second;
  }

  // Runs `step` on the caller's live transfer under `id` with the pending lock held; the
  // first error of the lock, the look-up or `step`.
  base::Status with_owned(const std::string& id, std::string_view owner, std::uint64_t generation,
                          const KindCodes& codes, const char* not_found, const std::function<base::Status(P&)>& step) {
    auto guard = pending.lock();
    if (!guard) return base::err(STATE_UNAVAILABLE);
    auto found = owned(**guard, id, owner, generation, codes, not_found);
    if (!found) return base::err(std::move(found).error());
    return step(**found);
  }

  // Removes the entry under `id` when it is still the one with `serial`; answers it.
  std::optional<P> take(const std::string& id, std::uint64_t serial) {
    auto guard = pending.lock();
    if (!guard) return std::nullopt;
    auto& entries = (*guard)->entries;
    auto it = entries.find(id);
    if (it == entries.end() || it->second.serial != serial) return std::nullopt;
    P out = std::move(it->second);
    entries.erase(it);
    return out;
  }

  // Whether the entry with `serial` is still registered under `id`.
  bool live(const std::string& id, std::uint64_t serial) {
    auto guard = pending.lock();
    if (!guard) return false;
    auto it = (*guard)->entries.find(id);
    return it != (*guard)->entries.end() && it->second.serial == serial;
  }

  // Aborts and forgets every transfer, then every tombstone. With `hold_pending`, the pending
  // lock is kept while the tombstones go and a poisoned pending lock ends the revocation at
  // once; otherwise the two are taken one after the other.
  void revoke(bool hold_pending) {
    std::vector<P> dropped;  // records go after the locks, their workers already told to stop
    auto take_all = [&](PendingMap<P>& map) {
      for (auto& [id, record] : map.entries) {
        record.abort();
        dropped.push_back(std::move(record));
      }
      map.entries.clear();
    };
    if (hold_pending) {
      auto pending_guard = pending.lock();
      if (!pending_guard) return;
      take_all(**pending_guard);
      if (auto tomb_guard = tombstones.lock()) (*tomb_guard)->clear();
      return;
    }
    if (auto pending_guard = pending.lock()) take_all(**pending_guard);
    if (auto tomb_guard = tombstones.lock()) (*tomb_guard)->clear();
  }
};

}  // namespace desktop_attachments

/*
 * Admits and cancels sync subscriptions for the page. Subscribing checks the context and the id,
 * then consults the remembered cancels and the active entries before it spawns the streaming task
 * and registers it. Unsubscribing aborts the matching entry or, when there is none, remembers the
 * cancel so that a subscribe arriving later under that id is refused. Both take the active lock
 * before the cancelled one and hold it across the decision, so that neither can slip between the
 * other's lookup and its record.
 */
#include <utility>

#include "bridge/attachment_context.h"
#include "bridge/commands.h"
#include "bridge/qualification.h"
#include "bridge/sync.h"
#include "bridge/tasks.h"
#include "framework/channel.h"

namespace desktop_bridge {

namespace {
// Ids of 1 to 100 bytes are admitted; a cancel outside that range is not remembered.
constexpr std::size_t MAX_SUBSCRIPTION_ID_BYTES = 100;
}

void desktop_sync_subscribe(fw::App& app, fw::Window& window, std::uint64_t generation, std::string subscription_id,
                            fw::PageChannel channel, JsonDone done) {
  using namespace desktop_sync;
  // The cookie read of the context waits for the main thread: the admission runs on a
  // bridge thread of its own, and its answer goes out from there.
  auto signal = bridge_tasks::new_signal();
  bridge_tasks::spawn(signal, [app, window, generation, id = std::move(subscription_id), channel,
                               done = std::move(done)](std::stop_token) mutable {
    auto context = desktop_http::attachment_context(app, window, generation);
    if (!context) return done(base::err(std::move(context).error()));
    if (id.empty() || id.size() > MAX_SUBSCRIPTION_ID_BYTES) return done(base::err("DESKTOP_SYNC_ID_INVALID"));
    auto& state = app.state<DesktopSyncState>();
    std::optional<std::string> refusal;
    {
      // Held until the new entry is stored. A task that ends at once has to wait for this lock in
      // remove_own, so it finds its entry instead of leaving a dead one behind.
      auto active = state.active.lock();
      if (!active) return done(base::err("DESKTOP_STATE_UNAVAILABLE"));
      {
        auto cancelled = state.cancelled.lock();
        if (!cancelled) return done(base::err("DESKTOP_STATE_UNAVAILABLE"));
        // A remembered cancel is used up by the first subscribe with its id, even when the window
        // or generation differs, so it refuses one attempt and not the next.
        if (auto it = (*cancelled)->find(id); it != (*cancelled)->end()) {
          const bool same = it->second.owner == window.label() && it->second.generation == generation;
          (*cancelled)->erase(it);
          refusal = same ? "DESKTOP_SYNC_CANCELLED" : "DESKTOP_SYNC_OWNER_MISMATCH";
        }
      }
      // With eight entries running, a ninth is refused. A duplicate id is refused too, as storing
      // it would overwrite the entry of a running task.
      if (!refusal && ((*active)->entries.size() >= MAX_ACTIVE || (*active)->entries.count(id)))
        refusal = "DESKTOP_SYNC_BUSY";
      if (!refusal) {
        auto task_signal = bridge_tasks::new_signal();
        const std::uint64_t serial = ++(*active)->next_serial;
        bridge_tasks::spawn(task_signal, [app, window, context = std::move(*context), generation, channel, id,
                                          serial](std::stop_token stop) mutable {
          run_subscription(app, window, std::move(context), generation, channel, id, serial, stop);
        });
        (*active)->entries[id] = Pending{window.label(), generation, bridge_tasks::TaskHandle(task_signal), serial};
      }
    }
    // Answered after both locks are released.
    if (refusal) return done(base::err(std::move(*refusal)));
    // The task is already spawned, so its first channel message may come before this answer.
    done(Json(nullptr));
  });
}

// The blocking form, which waits for the admission's answer. It must not be called on the main
// thread, because the cookie read inside the admission waits for that thread.
JsonAnswer desktop_sync_subscribe(fw::App& app, fw::Window& window, std::uint64_t generation,
                                  std::string subscription_id, fw::PageChannel channel) {
  auto [tx, rx] = fw::make_channel<JsonAnswer>(1);
  desktop_sync_subscribe(app, window, generation, std::move(subscription_id), std::move(channel),
                         [tx = std::move(tx)](JsonAnswer a) mutable { tx.try_send(std::move(a)); });
  std::optional<JsonAnswer> got;
  if (rx.recv(got) == fw::RecvStatus::value) return std::move(*got);
  return base::err("DESKTOP_STATE_UNAVAILABLE");
}

JsonAnswer desktop_sync_unsubscribe(fw::App& app, fw::Window& window, std::uint64_t generation,
                                    const std::string& subscription_id) {
  using namespace desktop_sync;
  if (auto gate = desktop_http::qualification(app, window, generation); !gate) return base::err(gate.error());
  auto& state = app.state<DesktopSyncState>();
  auto active = state.active.lock();
  if (!active) return base::err("DESKTOP_STATE_UNAVAILABLE");
  if (auto it = (*active)->entries.find(subscription_id); it != (*active)->entries.end()) {
    // A mismatch leaves the running subscription untouched.
    if (it->second.owner != window.label() || it->second.generation != generation)
      return base::err("DESKTOP_SYNC_OWNER_MISMATCH");
    // The entry is erased here since an aborted task leaves it alone.
    it->second.task.abort();
    (*active)->entries.erase(it);
    return Json(nullptr);
  }
  auto cancelled = state.cancelled.lock();
  if (!cancelled) return base::err("DESKTOP_STATE_UNAVAILABLE");
  const auto now = app.state<desktop_http::DesktopHttpState>().settings().clock->steady_now();
  // Pruned before the count, so that expired cancels make room; 128 that remain refuse a new one.
  prune_cancel_tombstones(**cancelled, now);
  if ((*cancelled)->size() >= MAX_CANCELLED) return base::err("DESKTOP_SYNC_CANCEL_BUSY");
  // An id no subscription could carry is answered but not kept: nothing could consume it.
  if (subscription_id.empty() || subscription_id.size() > MAX_SUBSCRIPTION_ID_BYTES) return Json(nullptr);
  (**cancelled)[subscription_id] = CancelTombstone{window.label(), generation, now};
  return Json(nullptr);
}

}  // namespace desktop_bridge

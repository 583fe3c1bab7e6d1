/*
 * Sends system notifications for the pages, at most once per origin and id, and brings clicks on
 * them back to the main page. A send derives the page's origin, packs id, origin and thing into
 * the notification's identifier, and waits for the centre's answers through a shared slot with a
 * time limit. A click returns that identifier to the delegate, which decodes it, stores the thing
 * as the pending click, shows the main window and emits an event. The page then fetches the click
 * with notification_ready and clears it with notification_acknowledge. Setup must come first,
 * since sends and pending clicks need the managed state.
 */
#include "shell/notifications.h"

#include <condition_variable>
#include <iostream>
#include <mutex>

#include "config/origins.h"
#include "shell/desktop.h"
#include "shell/startup_gates.h"

namespace desktop_notifications {

namespace {

// One answer from a completion the centre may call late, never, or drop unanswered.
template <class T>
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  // Set once no completer is left; without a value it means the answer will never come.
  bool closed = false;
};

// The sending half of a slot. The callback holds it through a shared pointer, so the destructor
// runs when the last copy of the callback is gone, which wakes the waiter even if the centre
// dropped the callback uncalled.
template <class T>
class Completer {
 public:
  explicit Completer(std::shared_ptr<Slot<T>> slot) : slot_(std::move(slot)) {}
  Completer(const Completer&) = delete;
  Completer& operator=(const Completer&) = delete;
  ~Completer() {
    std::lock_guard lock(slot_->mu);
    slot_->closed = true;
    slot_->cv.notify_all();
  }
  void set(T v) {
    std::lock_guard lock(slot_->mu);
    // The first answer wins; a second call changes nothing.
    if (!slot_->value) slot_->value = std::move(v);
    slot_->cv.notify_all();
  }

 private:
  std::shared_ptr<Slot<T>> slot_;
};

// Waits for the completion's answer until `limit` has passed on `clock`.
template <class T>
base::Result<T> wait_for(base::Clock& clock, const std::shared_ptr<Slot<T>>& slot, std::chrono::nanoseconds limit,
                         const std::string& prefix) {
  std::unique_lock lock(slot->mu);
  clock.wait_for(slot->cv, lock, limit, [&] { return slot->value.has_value() || slot->closed; });
  // The value is tested before the closed flag, because a callback that answered and was then
  // destroyed leaves both set.
  if (slot->value) return std::move(*slot->value);
  if (slot->closed) return base::err(prefix + "channel is empty and sending half is closed");
  return base::err(prefix + "timed out waiting on channel");
}

using Outcome = base::Result<std::string>;
using Done = base::Status;

// The page's URL, read on the main thread.
base::Result<std::string> page_url(fw::App& app, const fw::Window& window) {
  // On the main thread the address is read in place. Elsewhere the read is posted and waited for,
  // which is why the closure may refer to locals; an empty result afterwards means that it never
  // ran.
  if (app.loop().is_main_thread()) return window.webview().url();
  std::optional<base::Result<std::string>> got;
  fw::Webview webview = window.webview();
  if (!app.loop().post_and_wait([&] { got.emplace(webview.url()); }) || !got) {
    return base::err(std::string("the main thread is gone"));
  }
  return std::move(*got);
}

bool local_mode(const fw::App& app) { return desktop::startup_gates(app).local_mode(app); }

// The origin a click may carry: the service's, or the bundle's while the mode is local.
bool click_origin_admitted(const fw::App& app, const std::string& origin) {
  auto base = base::Url::parse(desktop::current_base_url(app));
  // A base address that can't be parsed admits no click at all.
  if (!base) return false;
  if (origin == base->origin()) return true;
  return origin == config::LOCAL_BUNDLE_ORIGIN && local_mode(app);
}

class Delegate final : public fw::NotificationDelegate {
 public:
  explicit Delegate(fw::App app) : app_(std::move(app)) {}

  void will_present(const std::string&, std::function<void(uint32_t)> done) override {
    done(fw::PRESENT_SOUND | fw::PRESENT_LIST | fw::PRESENT_BANNER);
  }

  void did_receive(const std::string& action, const std::string& identifier, std::function<void()> done) override {
    // Other actions, and identifiers that don't decode, activate nothing. The centre still gets
    // its done call on each path, and that call does not wait for a posted task.
    if (action == fw::DEFAULT_ACTION) {
      if (auto target = NotificationTarget::decode(identifier)) {
        fw::App app = app_;
        auto task = [app, t = *target]() mutable { activate_notification_click(app, t); };
        if (app.loop().is_main_thread()) {
          task();
        } else {
          app.loop().post(std::move(task));
        }
      }
    }
    done();
  }

 private:
  fw::App app_;
};

// The one strong reference to the installed delegate; the centre holds it weakly.
thread_local std::shared_ptr<Delegate> DELEGATE;

}  // namespace

// A missing thing is written as null, which decode reads back as none, so the identifier survives
// the round trip.
std::string NotificationTarget::to_identifier() const {
  Json out = Json::object();
  out["id"] = id;
  out["origin"] = origin;
  out["thing_id"] = thing_id ? Json(*thing_id) : Json(nullptr);
  return base::json::compact(out);
}

// Accepts an object with named fields or an array of exactly three items in the order id, origin,
// thing_id. In an object, id and origin are required strings, thing_id may be absent or null, and
// unknown keys are skipped.
base::Result<NotificationTarget> NotificationTarget::decode(std::string_view identifier) {
  base::json::ParseOptions options;
  // A repeated key is an error here, so no choice between two values is ever made.
  options.reject_duplicate_keys = true;
  auto doc = base::json::parse(identifier, options);
  if (!doc) return base::err(doc.error());
  NotificationTarget t;
  auto thing = [&](const Json& v) -> base::Status {
    if (v.is_null()) return {};
    if (!v.is_string()) return base::err(std::string("thing_id: expected a string or null"));
    t.thing_id = v.get<std::string>();
    return {};
  };
  if (doc->is_array()) {
    if (doc->size() != 3 || !(*doc)[0].is_string() || !(*doc)[1].is_string()) {
      return base::err(std::string("expected [id, origin, thing_id]"));
    }
    t.id = (*doc)[0].get<std::string>();
    t.origin = (*doc)[1].get<std::string>();
    if (auto st = thing((*doc)[2]); !st) return base::err(st.error());
    return t;
  }
  if (!doc->is_object()) return base::err(std::string("expected an object"));
  bool has_id = false, has_origin = false;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (it.key() == "id" || it.key() == "origin") {
      if (!it.value().is_string()) return base::err(it.key() + ": expected a string");
      (it.key() == "id" ? t.id : t.origin) = it.value().get<std::string>();
      (it.key() == "id" ? has_id : has_origin) = true;
    } else if (it.key() == "thing_id") {
      if (auto st = thing(it.value()); !st) return base::err(st.error());
    }
  }
  if (!has_id) return base::err(std::string("missing field `id`"));
  if (!has_origin) return base::err(std::string("missing field `origin`"));
  return t;
}

// Encoding the pair as a JSON array keeps different pairs apart: "a" with "b,c" and "a,b" with "c"
// would be equal if joined by a comma, but here give ["a","b,c"] and ["a,b","c"].
std::string delivery_key(const std::string& origin, const std::string& id) {
  return base::json::compact(Json::array({origin, id}));
}

// Compares the page's origin with the current base address, then allows the bundle's origin for
// the main window in local mode. Anything else is an error, so a page left over from another
// environment can't send or collect notifications.
base::Result<std::string> notification_window_origin(fw::App& app, const fw::Window& window) {
  auto url = page_url(app, window);
  if (!url) return base::err(std::move(url).error());
  auto page = base::Url::parse(*url);
  if (!page) return base::err(page.error());
  auto base = base::Url::parse(desktop::current_base_url(app));
  if (!base) return base::err(base.error());
  const std::string origin = page->origin();
  if (origin == base->origin()) return origin;
  // The web application runs from the bundle in the local modes: its main page may use
  // notifications too, under the bundle's origin.
  if (window.label() == desktop::MAIN_LABEL && page->scheme() == config::LOCAL_BUNDLE_SCHEME && page->has_host() &&
      page->host() == "localhost" && local_mode(app)) {
    return std::string(config::LOCAL_BUNDLE_ORIGIN);
  }
  return base::err(std::string("Notification source belongs to an inactive environment"));
}

// Returns true when sent and false when the key was delivered before. The registry lock is held
// through the whole send, so a second call with the same key waits and then finds the key; calls
// with other keys wait too.
base::Result<bool> deliver_once(NotificationState& state, const std::string& key, const DeliveryContext& context) {
  auto guard = state.delivered.lock();
  if (!guard) return base::err(std::string("Notification registry unavailable"));
  auto& delivered = **guard;
  if (delivered.count(key)) return false;
  fw::App app = context.app;
  // Looked up again under the lock, since the page may have navigated away while this call waited
  // for its turn.
  if (auto origin = notification_window_origin(app, context.window); !origin) return base::err(origin.error());
  if (auto st = platform::send(app, *state.clock, context.identifier, context.title, context.body); !st) {
    return base::err(st.error());
  }
  // Recorded only after the send succeeded, so a failed or timed-out delivery can be tried again
  // under the same key.
  delivered.insert(key);
  return true;
}

namespace platform {

base::Result<fw::NotificationCenter*> center(fw::App& app) {
  auto* c = fw::desktop(app).notification_center();
  if (!c) return base::err(std::string(NOT_PACKAGED));
  return c;
}

// Without a notification centre this does nothing. The delegate is kept in a thread-local of the
// calling thread, so it lives no longer than that thread.
void setup(fw::App& app) {
  auto c = center(app);
  if (!c) return;
  auto delegate = std::make_shared<Delegate>(app);
  (*c)->set_delegate(delegate);
  DELEGATE = std::move(delegate);
}

base::Result<std::string> permission(fw::App& app, base::Clock& clock) {
  auto c = center(app);
  if (!c) return base::err(c.error());
  // A centre that keeps no permission shows every notification.
  if (!app.supports(fw::Capability::NotificationPermission)) return std::string("granted");
  // Shared with the callback, so an answer that arrives after the time limit still writes to live
  // memory.
  auto slot = std::make_shared<Slot<Outcome>>();
  auto completer = std::make_shared<Completer<Outcome>>(slot);
  (*c)->get_authorization_status([completer](fw::AuthorizationStatus status) {
    // Statuses 2 to 4 count as granted, 0 as "default" and 1 as "denied"; any other number becomes
    // an error that names it.
    if (status >= 2 && status <= 4) {
      completer->set(std::string("granted"));
    } else if (status == 0) {
      completer->set(std::string("default"));
    } else if (status == 1) {
      completer->set(std::string("denied"));
    } else {
      completer->set(base::err("Unknown notification authorization status: " + std::to_string(status)));
    }
  });
  // Drops this function's own reference. If it were kept, the slot could not close during the
  // wait, and a dropped callback would be noticed only when the time ran out.
  completer.reset();
  auto got = wait_for(clock, slot, PERMISSION_QUERY_LIMIT, "Notification permission query: ");
  if (!got) return base::err(got.error());
  return std::move(*got);
}

// Asks for authorization, then reads the status afresh. The callback's yes or no is ignored, so a
// refusal is returned as the permission text and not as an error.
base::Result<std::string> request_permission(fw::App& app, base::Clock& clock) {
  auto c = center(app);
  if (!c) return base::err(c.error());
  if (!app.supports(fw::Capability::NotificationPermission)) return permission(app, clock);
  auto slot = std::make_shared<Slot<Done>>();
  auto completer = std::make_shared<Completer<Done>>(slot);
  (*c)->request_authorization(fw::AUTH_OPTION_SOUND | fw::AUTH_OPTION_ALERT,
                              [completer](bool, std::optional<std::string> error) {
                                if (error) {
                                  completer->set(base::err(*error));
                                } else {
                                  completer->set(Done{});
                                }
                              });
  completer.reset();
  auto got = wait_for(clock, slot, PERMISSION_REQUEST_LIMIT, "Notification permission request: ");
  // Two layers: the outer result says whether an answer came in time, the inner one whether the
  // centre reported an error.
  if (!got) return base::err(got.error());
  if (!*got) return base::err(got->error());
  return permission(app, clock);
}

base::Status send(fw::App& app, base::Clock& clock, const std::string& identifier, const std::string& title,
                  const std::string& body) {
  auto granted = permission(app, clock);
  if (!granted) return base::err(granted.error());
  // "default" is refused as well: sending never asks the user for permission by itself.
  if (*granted != "granted") return base::err(std::string("Notification permission not granted"));
  auto c = center(app);
  if (!c) return base::err(c.error());
  auto slot = std::make_shared<Slot<Done>>();
  auto completer = std::make_shared<Completer<Done>>(slot);
  fw::NotificationContent content{title, body, true};
  (*c)->add(identifier, content, [completer](std::optional<std::string> error) {
    if (error) {
      completer->set(base::err(*error));
    } else {
      completer->set(Done{});
    }
  });
  completer.reset();
  auto got = wait_for(clock, slot, DELIVERY_LIMIT, "Notification delivery: ");
  if (!got) return base::err(got.error());
  if (!*got) return base::err(got->error());
  return {};
}

}  // namespace platform

base::Status setup(fw::App& app) {
  // Managed before the delegate is installed, so a click that arrives straight away finds the
  // state it is stored in.
  app.manage(std::make_shared<NotificationState>());
  platform::setup(app);
  return {};
}

// Stores the click before showing the window and emitting the event, so a page that reacts at once
// already finds it. The event carries no data; a page that was not loaded in time can still fetch
// the click later. A target without a thing only brings up the window.
void activate_notification_click(fw::App& app, const NotificationTarget& target) {
  if (!click_origin_admitted(app, target.origin)) return;
  auto* state = app.try_state<NotificationState>();
  if (!state) return;
  if (target.thing_id) {
    auto guard = state->pending.lock();
    if (!guard) {
      std::cerr << "Notification activation state failed: " << guard.error() << "\n";
      return;
    }
    auto& pending = **guard;
    // Only the newest click is kept, and the rising counter gives each one its own token. The lock
    // ends with this block, before any window is built or shown.
    ++pending.counter;
    pending.latest = PendingNotificationClick{target.origin, *target.thing_id, pending.counter};
  }
  desktop::show_or_rebuild_main_window(app);
  app.emit_to(desktop::MAIN_LABEL, "tamblor:notification-click", nullptr);
}

// The result is true for a notification sent now and false for a repeat of the same origin and id.
// The thing is not part of the key, so changing it alone does not send again.
base::Result<Json> send_notification(fw::App& app, const fw::Window& window, const std::string& id,
                                     const std::string& title, const std::string& body,
                                     const std::optional<std::string>& thing_id) {
  auto origin = notification_window_origin(app, window);
  if (!origin) return base::err(origin.error());
  const std::string key = delivery_key(*origin, id);
  const std::string identifier = NotificationTarget{id, *origin, thing_id}.to_identifier();
  auto* state = app.try_state<NotificationState>();
  if (!state) return base::err(std::string("Notification registry unavailable"));
  auto delivered = deliver_once(*state, key, DeliveryContext{app, window, identifier, title, body});
  if (!delivered) return base::err(delivered.error());
  return Json(*delivered);
}

// Falls back to the real clock when setup has not run, so permission calls work without the
// managed state.
base::Clock& clock_of(fw::App& app) {
  auto* state = app.try_state<NotificationState>();
  return state ? *state->clock : base::real_clock();
}

base::Result<Json> notification_permission(fw::App& app) {
  auto p = platform::permission(app, clock_of(app));
  if (!p) return base::err(p.error());
  return Json(*p);
}

base::Result<Json> request_notification_permission(fw::App& app) {
  auto p = platform::request_permission(app, clock_of(app));
  if (!p) return base::err(p.error());
  return Json(*p);
}

base::Result<Json> open_notification_settings(fw::App& app) {
  auto status = fw::desktop(app).open_notification_settings();
  if (!status) return base::err(status.error());
  if (*status != 0) return base::err(std::string("Unable to open notification settings"));
  return Json(nullptr);
}

namespace {

// Clicks are handed to the main window only; other windows are refused before their origin is
// looked at.
base::Result<std::string> main_caller_origin(fw::App& app, const fw::Window& window) {
  if (window.label() != desktop::MAIN_LABEL)
    return base::err(std::string("Notification activation requires the main window"));
  return notification_window_origin(app, window);
}

}  // namespace

base::Result<Json> notification_ready(fw::App& app, const fw::Window& window) {
  auto origin = main_caller_origin(app, window);
  if (!origin) return base::err(origin.error());
  auto* state = app.try_state<NotificationState>();
  if (!state) return base::err(std::string("Notification activation state unavailable"));
  auto guard = state->pending.lock();
  if (!guard) return base::err(std::string("Notification activation state unavailable"));
  const auto& latest = (*guard)->latest;
  // Returns null when there is no click or it belongs to another origin, and leaves such a click
  // stored. Reading doesn't clear it either, so a page that reloads before acknowledging gets the
  // same token again.
  if (!latest || latest->origin != *origin) return Json(nullptr);
  Json out = Json::object();
  out["token"] = latest->token;
  out["thingId"] = latest->thing_id;
  return out;
}

base::Result<Json> notification_acknowledge(fw::App& app, const fw::Window& window, std::uint64_t token) {
  auto origin = main_caller_origin(app, window);
  if (!origin) return base::err(origin.error());
  auto* state = app.try_state<NotificationState>();
  if (!state) return base::err(std::string("Notification activation state unavailable"));
  auto guard = state->pending.lock();
  if (!guard) return base::err(std::string("Notification activation state unavailable"));
  auto& latest = (*guard)->latest;
  // The token must match the stored click. If click 2 replaced click 1 while the page handled the
  // first, acknowledging token 1 leaves click 2 in place; the call still succeeds with null.
  if (latest && latest->origin == *origin && latest->token == token) latest.reset();
  return Json(nullptr);
}

}  // namespace desktop_notifications

// The managed states of the native API bridge, the login flow and the sync subscriptions.
// Start-up creates them empty, with their default constructors; each guards its contents
// with a poisonable mutex, and a poisoned lock answers the subsystem's "state unavailable".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/poison_mutex.h"
#include "bridge/tasks.h"
#include "net/http_types.h"

namespace net {
class HttpClient;
}

namespace desktop_http {

class TransferRevocations;

// The digest of the session cookies (desktop_http::cookie_identity).
using CookieIdentity = std::array<std::uint8_t, 32>;

// The per-login qualification; a plain value, copied whole when handed out.
struct Qualification {
  std::string owner_id;
  std::string api_origin;
  std::uint64_t generation = 0;
  bool remote_auth_verified = false;
  std::optional<CookieIdentity> cookie_identity;

  Qualification clone() const { return *this; }
};

// One bridged request whose task runs. The serial tells this entry apart from a later one
// admitted under the same id, so that a finished request never removes its successor.
struct InFlight {
  std::string owner;
  std::uint64_t generation = 0;
  bridge_tasks::TaskHandle task;
  std::uint64_t serial = 0;
};

// A cancel that came before its request. The bridge's tombstones carry no time.
struct CancelTombstone {
  std::string owner;
  std::uint64_t generation = 0;
};

struct Inner {
  std::optional<Qualification> qualification;
  std::map<std::string, InFlight> in_flight;
  std::map<std::string, CancelTombstone> cancelled;
  std::uint64_t generation_counter = 0;
  std::uint64_t next_serial = 0;
};

inline constexpr std::size_t MAX_IN_FLIGHT = 64;
inline constexpr std::size_t MAX_CANCELLED = 128;

// How the bridge reaches the service, and the time limits of its exchanges. The product
// keeps the defaults; a test harness hands in its transport (connect-to map and CA) and may
// shorten the limits, never the product's own values below.
struct Settings {
  net::TransportConfig transport;
  std::chrono::milliseconds request_limit{60'000};        // one bridged request, whole exchange
  std::chrono::milliseconds session_fetch_limit{30'000};  // the login's session fetch
  std::chrono::milliseconds login_cancel_limit{10'000};   // the login cancellation's sign-out
  std::chrono::milliseconds sync_connect_limit{20'000};   // the sync stream's connection
  base::Clock* clock = &base::real_clock();               // ages the sync tombstones
  base::FileSystem* fs = &base::real_fs();                // the local identity files
};

class DesktopHttpState {
 public:
  DesktopHttpState();
  ~DesktopHttpState();
  DesktopHttpState(const DesktopHttpState&) = delete;
  DesktopHttpState& operator=(const DesktopHttpState&) = delete;

  // The new generation, or "DESKTOP_INVALID_ORIGIN" / "DESKTOP_INVALID_QUALIFICATION" /
  // "DESKTOP_STATE_UNAVAILABLE". Aborts every request in flight and clears the tombstones.
  base::Result<std::uint64_t> qualify(std::string owner_id, std::string api_origin);
  // Drops the qualification, advances the generation, aborts every request in flight.
  void revoke();

  base::PoisonMutex<Inner> inner;

  // The attachment transfers' revocations (bridge/transfer_revocations.h), installed by the
  // transfers before the state is registered.
  const TransferRevocations* transfers = nullptr;

  // Test harnesses only: replaces the transport and the limits (drops the shared client).
  void configure(Settings settings);
  Settings settings() const;
  // The application's one HTTP client (one I/O thread), built on first use.
  std::shared_ptr<net::HttpClient> client();

 private:
  mutable std::mutex settings_lock_;
  Settings settings_;
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace desktop_http

namespace desktop_login {

// One confirmed session of the current login attempt. The session is the sanitised answer
// of the service (no token in it).
struct Confirmed {
  std::string owner_id;
  base::json::Json session;
  desktop_http::CookieIdentity cookie_identity{};
  bool reload = false;
};

struct Inner {
  std::optional<std::string> attempt_base_url;
  std::optional<Confirmed> confirmed;
  std::uint64_t attempt_id = 0;
  bool busy = false;
};

struct DesktopLoginState {
  base::PoisonMutex<Inner> inner;
};

}  // namespace desktop_login

namespace desktop_sync {

// One running subscription.
struct Pending {
  std::string owner;
  std::uint64_t generation = 0;
  bridge_tasks::TaskHandle task;
  std::uint64_t serial = 0;
};

// A remembered cancel: owner window label, generation and the monotonic time it was recorded.
struct CancelTombstone {
  std::string owner;
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point recorded;
};

inline constexpr std::size_t MAX_ACTIVE = 8;
inline constexpr std::size_t MAX_CANCELLED = 128;

struct Active {
  std::map<std::string, Pending> entries;
  std::uint64_t next_serial = 0;
};

struct DesktopSyncState {
  // Lock order: `active` before `cancelled`.
  base::PoisonMutex<Active> active;
  base::PoisonMutex<std::map<std::string, CancelTombstone>> cancelled;

  // Stops every subscription (no message) and forgets every remembered cancel.
  void revoke();
};

// Drops every remembered cancel recorded 60 whole seconds or more before `now`.
void prune_cancel_tombstones(std::map<std::string, CancelTombstone>& map, std::chrono::steady_clock::time_point now);

}  // namespace desktop_sync

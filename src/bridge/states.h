// The managed states of the native API bridge, the login flow and the sync subscriptions,
// as start-up creates them: empty. Their owners fill in what they hold.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace desktop_http {

struct Qualification {
  std::uint64_t generation = 0;
  std::string base_url;
};

struct DesktopHttpState {
  std::mutex lock;
  std::optional<Qualification> qualification;
  std::map<std::string, std::uint64_t> in_flight;        // request id -> generation
  std::map<std::string, std::uint64_t> cancel_records;   // request id -> when recorded
  std::uint64_t generation_counter = 0;
};

}  // namespace desktop_http

namespace desktop_login {

struct DesktopLoginState {
  std::mutex lock;
  std::optional<std::string> attempt_base_url;
  bool confirmed = false;
  std::uint64_t attempt_id = 0;
  bool busy = false;
};

}  // namespace desktop_login

namespace desktop_sync {

struct DesktopSyncState {
  std::mutex subscriptions_lock;
  std::map<std::string, std::uint64_t> subscriptions;
  std::mutex cancel_lock;
  std::map<std::string, std::uint64_t> cancel_records;
};

}  // namespace desktop_sync

// The sync subscriptions: the messages written to a page's channel, the parser of the
// service's server-sent-events stream, and the task that carries one subscription.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "bridge/attachment_context.h"
#include "bridge/states.h"
#include "framework/app.h"
#include "framework/bridge.h"
#include "framework/window.h"

namespace desktop_sync {

inline constexpr std::uint64_t MAX_FRAME_BYTES = 65'536;

struct SyncMessage {
  std::string event;
  std::optional<std::string> data;
  std::optional<std::uint64_t> retry_ms;
  std::optional<bool> closed;
  std::optional<std::string> code;

  static SyncMessage error(std::string code, bool closed);
  static SyncMessage of(std::string event, std::optional<std::string> data = std::nullopt);
  // Keys event, data, retryMs, closed, code; unset ones left out.
  base::json::Json to_json() const;
  bool operator==(const SyncMessage&) const = default;
};

// `closed` is false for the ends after which the page may simply subscribe again.
bool closes(const std::string& code);

// text/event-stream, fed in chunks split anywhere.
class Parser {
 public:
  // The messages completed within this chunk, or "DESKTOP_SYNC_FRAME_TOO_LARGE" /
  // "DESKTOP_SYNC_INVALID_UTF8" (the chunk's earlier messages are then discarded).
  base::Result<std::vector<SyncMessage>> feed(std::string_view chunk);

 private:
  base::Status line_done(std::vector<SyncMessage>& out);
  std::string line_;
  std::string event_type_;
  std::vector<std::string> data_lines_;
  std::uint64_t frame_bytes_ = 0;
  bool after_cr_ = false;
  bool at_start_ = true;
};

// The subscription task: opens the stream, forwards its events, ends with one "error"
// message when it ends with a code, and removes its own registry entry (by its serial).
// An aborted task sends nothing more and leaves the registry to whoever aborted it.
void run_subscription(fw::App app, fw::Window window, desktop_http::AttachmentContext context, std::uint64_t generation,
                      fw::PageChannel channel, std::string id, std::uint64_t serial, std::stop_token stop);

}  // namespace desktop_sync

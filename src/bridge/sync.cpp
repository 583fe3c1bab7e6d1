/*
 * Carries one sync subscription from the HTTP request to its last message. The task starts an
 * exchange with the context's cookies, checks the status and content type of the answer, then
 * feeds each body chunk to the parser and writes the resulting messages to the page's channel. The
 * context is validated again after the head, after each chunk and before each message, because the
 * login can change while the task waits. The task shares the registry of active subscriptions with
 * whoever aborts it: an aborted task returns without touching its entry, while the other ends
 * remove it by serial.
 */
#include "bridge/sync.h"

#include <algorithm>

#include "base/url.h"
#include "bridge/cookies.h"
#include "bridge/qualification.h"
#include "config/origins.h"
#include "net/http_client.h"

namespace desktop_sync {

namespace {

using base::json::Json;

// One byte outside tab and 0x20 to 0x7E refuses the whole value, even in the parameters. Those are
// cut at the first semicolon, so "text/event-stream; charset=utf-8" passes.
bool event_stream_type(std::string_view value) {
  if (!std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == 0x09 || (c >= 0x20 && c <= 0x7E);
      }))
    return false;
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return type == "text/event-stream";
}

// Removes the task's own entry: a later subscription under the same id stays.
void remove_own(const fw::App& app, const std::string& id, std::uint64_t serial) {
  auto* state = app.try_state<DesktopSyncState>();
  if (!state) return;
  auto guard = state->active.lock();
  if (!guard) return;
  auto& entries = (*guard)->entries;
  if (auto it = entries.find(id); it != entries.end() && it->second.serial == serial) entries.erase(it);
}

}  // namespace

SyncMessage SyncMessage::error(std::string code, bool closed) {
  SyncMessage m;
  m.event = "error";
  m.closed = closed;
  m.code = std::move(code);
  return m;
}

Json SyncMessage::to_json() const {
  Json j = Json::object();
  j["event"] = event;
  if (data) j["data"] = *data;
  if (retry_ms) j["retryMs"] = *retry_ms;
  if (closed) j["closed"] = *closed;
  if (code) j["code"] = *code;
  return j;
}

// Codes passed on from the parser or the context validation count as final too:
// DESKTOP_SYNC_FRAME_TOO_LARGE gives true.
bool closes(const std::string& code) {
  return code != "DESKTOP_SYNC_EOF" && code != "DESKTOP_SYNC_UNAVAILABLE" && code != "DESKTOP_NETWORK_FAILED";
}

void run_subscription(fw::App app, fw::Window window, desktop_http::AttachmentContext context, std::uint64_t generation,
                      fw::PageChannel channel, std::string id, std::uint64_t serial, std::stop_token stop) {
  // The end with a code: one "error" message, whether or not it is delivered.
  auto end_with = [&](const std::string& code) {
    // Checked here as well, so that the error returns below need no stop check of their own.
    if (stop.stop_requested()) return;
    (void)channel.send(SyncMessage::error(code, closes(code)).to_json());
    remove_own(app, id, serial);
  };
  // For ends where the page already holds its last message, so no error follows it.
  auto end_quietly = [&] {
    if (stop.stop_requested()) return;
    remove_own(app, id, serial);
  };
  auto deliver = [&](const SyncMessage& m) { return channel.send(m.to_json()); };

  auto origin = base::Url::parse(context.api_origin);
  if (!origin) return end_with("DESKTOP_INVALID_ORIGIN");
  auto url = base::Url::parse("/api/sync/events", &*origin);
  if (!url) return end_with("DESKTOP_INVALID_ORIGIN");
  auto& state = app.state<desktop_http::DesktopHttpState>();
  auto client = state.client();
  if (!client || client->start_error()) return end_with("DESKTOP_HTTP_UNAVAILABLE");
  if (!desktop_cookies::valid_cookie_header(context.cookie_header)) return end_with("DESKTOP_COOKIE_INVALID");
  net::Request req;
  req.method = "GET";
  req.url = url->href();
  req.headers = {{"Cookie", context.cookie_header},
                 {"Accept", "text/event-stream"},
                 {"Origin", std::string(config::LOCAL_BUNDLE_ORIGIN)}};
  // Only the connection is timed. The waits for the head and the chunks have no deadline, as an
  // event stream may stay silent for long; the stop token ends them.
  req.connect_timeout = state.settings().sync_connect_limit;
  auto started = client->start(std::move(req));
  if (!started) {
    return end_with(started.error().code == net::ErrorCode::unavailable ? "DESKTOP_HTTP_UNAVAILABLE"
                                                                        : "DESKTOP_NETWORK_FAILED");
  }
  std::shared_ptr<net::Exchange> exchange = std::move(*started);
  auto head = exchange->wait_head(net::no_deadline, stop);
  if (stop.stop_requested()) return;
  if (!head) return end_with("DESKTOP_NETWORK_FAILED");
  // Comes before the status is read, so that a 401 answering an outdated context never reaches
  // reject_remote_auth.
  if (auto s = desktop_http::validate_attachment_context(app, window, context, stop); !s) return end_with(s.error());
  if (stop.stop_requested()) return;

  const int status = head->status;
  // Only 200 carries a stream. A 404 is reported with closed true; a 503, or another success such
  // as 201, falls to the last branch with closed false.
  if (status != 200) {
    exchange->abort();
    SyncMessage refusal;
    if (status == 401 || status == 403) {
      desktop_http::reject_remote_auth(app, generation);
      refusal = SyncMessage::error("DESKTOP_REMOTE_AUTH_REJECTED", true);
    } else if (status == 204 || (status >= 300 && status <= 499)) {
      refusal = SyncMessage::error("DESKTOP_SYNC_CLOSED", true);
    } else {
      refusal = SyncMessage::error("DESKTOP_SYNC_UNAVAILABLE", false);
    }
    if (!deliver(refusal)) return end_with("DESKTOP_SYNC_CHANNEL_CLOSED");
    return end_quietly();
  }
  auto type = head->header("content-type");
  if (!type || !event_stream_type(*type)) return end_with("DESKTOP_SYNC_CONTENT_TYPE_INVALID");
  if (!deliver(SyncMessage::of("open"))) return end_with("DESKTOP_SYNC_CHANNEL_CLOSED");
  Parser parser;
  for (;;) {
    auto chunk = exchange->read_body_chunk(64 * 1024, net::no_deadline, stop);
    if (stop.stop_requested()) return;
    if (!chunk) return end_with("DESKTOP_NETWORK_FAILED");
    // A failed read was handled above; a read that succeeds with no chunk is the end of the body.
    if (!*chunk) return end_with("DESKTOP_SYNC_EOF");
    if (auto s = desktop_http::validate_attachment_context(app, window, context, stop); !s) return end_with(s.error());
    auto messages = parser.feed(**chunk);
    if (!messages) return end_with(messages.error());
    for (const auto& m : *messages) {
      // One chunk can complete several messages, and the context may lapse between two deliveries.
      if (auto s = desktop_http::validate_attachment_context(app, window, context, stop); !s)
        return end_with(s.error());
      if (stop.stop_requested()) return;
      if (!deliver(m)) return end_with("DESKTOP_SYNC_CHANNEL_CLOSED");
      // These two events end the subscription, and messages parsed after them in the same chunk
      // are dropped.
      if (m.event == "capacity" || m.event == "reconnect") return end_quietly();
    }
  }
}

// The first lock is released before the second is taken. The entries are cleared here because
// aborted tasks do not remove their own. A poisoned lock skips only its own half.
void DesktopSyncState::revoke() {
  if (auto guard = active.lock()) {
    for (auto& [id, entry] : (*guard)->entries) entry.task.abort();
    (*guard)->entries.clear();
  }
  if (auto guard = cancelled.lock()) (*guard)->clear();
}

void prune_cancel_tombstones(std::map<std::string, CancelTombstone>& map, std::chrono::steady_clock::time_point now) {
  std::erase_if(map, [&](const auto& entry) {
    // The cast cuts fractions: an age of 59.9 seconds counts as 59 and stays.
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.recorded).count() >= 60;
  });
}

}  // namespace desktop_sync

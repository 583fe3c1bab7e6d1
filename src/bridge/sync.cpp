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

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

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

SyncMessage SyncMessage::of(std::string event, std::optional<std::string> data) {
  SyncMessage m;
  m.event = std::move(event);
  m.data = std::move(data);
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

bool closes(const std::string& code) {
  return code != "DESKTOP_SYNC_EOF" && code != "DESKTOP_SYNC_UNAVAILABLE" && code != "DESKTOP_NETWORK_FAILED";
}

base::Result<std::vector<SyncMessage>> Parser::feed(std::string_view chunk) {
  std::vector<SyncMessage> out;
  for (char ch : chunk) {
    if (after_cr_) {
      after_cr_ = false;
      if (ch == '\n') continue;  // the LF of a CR LF pair is not counted
    }
    if (++frame_bytes_ > MAX_FRAME_BYTES) return base::err("DESKTOP_SYNC_FRAME_TOO_LARGE");
    if (ch == '\n' || ch == '\r') {
      after_cr_ = ch == '\r';
      if (auto s = line_done(out); !s) return base::err(s.error());
    } else {
      line_ += ch;
    }
  }
  return out;
}

base::Status Parser::line_done(std::vector<SyncMessage>& out) {
  std::string line = std::move(line_);
  line_.clear();
  if (!valid_utf8(line)) return base::err("DESKTOP_SYNC_INVALID_UTF8");
  if (at_start_) {
    while (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    at_start_ = false;
  }
  if (line.empty()) {
    static constexpr std::string_view FORWARDED[] = {"ping", "changed", "capacity", "reconnect"};
    if (!data_lines_.empty() &&
        std::find(std::begin(FORWARDED), std::end(FORWARDED), event_type_) != std::end(FORWARDED)) {
      std::string data;
      for (std::size_t i = 0; i < data_lines_.size(); ++i) {
        if (i) data += '\n';
        data += data_lines_[i];
      }
      out.push_back(SyncMessage::of(event_type_, std::move(data)));
    }
    event_type_.clear();
    data_lines_.clear();
    frame_bytes_ = 0;
    return {};
  }
  if (line.front() == ':') return {};
  std::size_t colon = line.find(':');
  std::string name = line.substr(0, colon);
  std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.erase(0, 1);
  if (name == "data") {
    data_lines_.push_back(std::move(value));
  } else if (name == "event") {
    event_type_ = std::move(value);
  } else if (name == "retry") {
    if (all_digits(value) && (value.size() < 20 || (value.size() == 20 && value <= "18446744073709551615"))) {
      std::uint64_t n = std::stoull(value);
      SyncMessage m;
      m.event = "retry";
      m.retry_ms = std::clamp<std::uint64_t>(n, 1'000, 600'000);
      out.push_back(std::move(m));
    }
  }
  return {};
}

void run_subscription(fw::App app, fw::Window window, desktop_http::AttachmentContext context, std::uint64_t generation,
                      fw::PageChannel channel, std::string id, std::uint64_t serial, std::stop_token stop) {
  // The end with a code: one "error" message, whether or not it is delivered.
  auto end_with = [&](const std::string& code) {
    if (stop.stop_requested()) return;
    (void)channel.send(SyncMessage::error(code, closes(code)).to_json());
    remove_own(app, id, serial);
  };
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
  if (auto s = desktop_http::validate_attachment_context(app, window, context, stop); !s) return end_with(s.error());
  if (stop.stop_requested()) return;

  const int status = head->status;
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
    if (!*chunk) return end_with("DESKTOP_SYNC_EOF");
    if (auto s = desktop_http::validate_attachment_context(app, window, context, stop); !s) return end_with(s.error());
    auto messages = parser.feed(**chunk);
    if (!messages) return end_with(messages.error());
    for (const auto& m : *messages) {
      if (auto s = desktop_http::validate_attachment_context(app, window, context, stop); !s)
        return end_with(s.error());
      if (stop.stop_requested()) return;
      if (!deliver(m)) return end_with("DESKTOP_SYNC_CHANNEL_CLOSED");
      if (m.event == "capacity" || m.event == "reconnect") return end_quietly();
    }
  }
}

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

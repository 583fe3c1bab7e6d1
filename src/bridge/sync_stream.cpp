// The reader of the service's server-sent-events stream, apart from the subscription task so
// that it builds on its own (the fuzz target reads it without the HTTP client).
#include <algorithm>
#include <charconv>
#include <string>

#include "bridge/sync.h"

namespace desktop_sync {

namespace {

// The lead byte sets how many continuation bytes follow, each adding six bits: E2 82 AC starts
// with 2, becomes 0x82, then 0x20AC. A sequence cut off by the end of the text is invalid.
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
    // Refuses overlong forms, surrogates and values past 0x10FFFF: E0 80 80 yields 0 and ED A0 80
    // yields 0xD800.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Needed because from_chars stops at the first non-digit and would read "12x" as 12.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

SyncMessage SyncMessage::of(std::string event, std::optional<std::string> data) {
  SyncMessage m;
  m.event = std::move(event);
  m.data = std::move(data);
  return m;
}

// An unfinished line and the frame's count carry over to the next call.
base::Result<std::vector<SyncMessage>> Parser::feed(std::string_view chunk) {
  std::vector<SyncMessage> out;
  for (char ch : chunk) {
    if (after_cr_) {
      after_cr_ = false;
      if (ch == '\n') continue;  // the LF of a CR LF pair is not counted
    }
    // Counts every line since the last blank one, comments and line ends included. Byte 65,536
    // still passes, the next one fails.
    if (++frame_bytes_ > MAX_FRAME_BYTES) return base::err("DESKTOP_SYNC_FRAME_TOO_LARGE");
    if (ch == '\n' || ch == '\r') {
      // The flag outlives the chunk, so an LF that opens the next one is not taken for a blank
      // line.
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
  // Checked by line, since a chunk may end inside a character.
  if (!valid_utf8(line)) return base::err("DESKTOP_SYNC_INVALID_UTF8");
  if (at_start_) {
    while (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    at_start_ = false;
  }
  if (line.empty()) {
    static constexpr std::string_view FORWARDED[] = {"ping", "changed", "capacity", "reconnect"};
    // An event without data or with a type not listed is dropped, but its fields are still reset
    // below.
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
  // Without a colon the whole line is the name and the value is empty.
  std::size_t colon = line.find(':');
  std::string name = line.substr(0, colon);
  std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
  // Removes one space only: "data:  x" keeps " x".
  if (!value.empty() && value.front() == ' ') value.erase(0, 1);
  if (name == "data") {
    data_lines_.push_back(std::move(value));
  } else if (name == "event") {
    event_type_ = std::move(value);
  } else if (name == "retry") {
    // Digits only, and a value that fits 64 bits however many leading zeros it has.
    std::uint64_t n = 0;
    if (all_digits(value) && std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc()) {
      SyncMessage m;
      m.event = "retry";
      // Sent without waiting for the blank line; 5 becomes 1,000 and 900,000 becomes 600,000.
      m.retry_ms = std::clamp<std::uint64_t>(n, 1'000, 600'000);
      out.push_back(std::move(m));
    }
  }
  return {};
}

}  // namespace desktop_sync

// The page bridge: page calls with their one-shot replies, events to pages, page channels.
//
// The page half is one script (scripts/bridge.js) that every page gets first; it and the
// framework speak the JSON messages of docs/internals/page-bridge.md. Every call carries the
// per-launch invoke key; a call with another key never reaches a handler and is reported on
// stderr. Names beginning with "plugin:" go to the plug-ins under the plug-in gate; every
// other name goes to the invoke handler, and when that does not recognise it the call fails
// with "Command <name> not found".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/window.h"

namespace fw {

namespace detail {
struct ReplyCore;
struct BridgeState;
struct PageMessageReader;
}  // namespace detail

// The page's fetch of a channel's pending data. It goes through the plug-in gate like every
// "plugin:" name, which must let it pass: a page can only fetch channels it holds. This
// bridge hands every channel message to the page whole, so nothing is ever left to fetch.
inline constexpr std::string_view CHANNEL_FETCH_COMMAND = "plugin:__channel|fetch";

// Bytes that came with a page message, and what keeps them: a buffer of ours, the engine's
// string, or a mapping of the memory file the page's process sent. Copies share the holder.
struct HeldText {
  std::shared_ptr<const void> holder;
  std::string_view text;
  // A copy of `text` held by itself.
  static HeldText copy(std::string_view text);
  static HeldText own(std::string text);
};

// The byte views a page call carried as binary beside its JSON text. In the text each stands
// as the string "__BYTES__:<index>"; the page script never writes that form for a string of
// the page's own (it falls back to arrays of numbers then), so a decoder that meets it takes
// the part instead of the text. The parts are views into what holds them (the message's
// memory file, say), never copied on the way; copies share them.
class ByteParts {
 public:
  using Part = std::span<const uint8_t>;
  ByteParts() = default;
  explicit ByteParts(std::vector<std::vector<uint8_t>> parts);
  ByteParts(std::shared_ptr<const void> holder, std::vector<Part> parts);
  // The part that the JSON text `value` stands for, or nullptr when it is no part's reference.
  const Part* find(std::string_view value) const;
  // The index of the part the JSON text `value` names, whether or not there is such a part.
  static std::optional<std::size_t> reference(std::string_view value);
  std::size_t size() const { return held_ ? held_->parts.size() : 0; }
  bool empty() const { return size() == 0; }
  // The bytes of every part together.
  std::size_t bytes() const;
  Part operator[](std::size_t i) const { return held_->parts[i]; }

 private:
  struct Held {
    std::shared_ptr<const void> holder;
    std::vector<Part> parts;
  };
  std::shared_ptr<const Held> held_;
};

// The JSON arguments of a call as the page wrote them, for the commands that Context's
// args_as_text names: checked as the JSON reader checks a text (well-formed, at most 128
// levels deep), not read into a tree. Copies share the text.
class ArgsText {
 public:
  ArgsText() = default;
  // Checks `text` first.
  static base::Result<ArgsText> make(std::string text, ByteParts parts = {});
  std::string_view text() const { return held_.holder ? held_.text : "{}"; }
  // The byte views the call sent beside the text.
  const ByteParts& parts() const { return parts_; }

 private:
  friend struct detail::PageMessageReader;
  ArgsText(HeldText held, ByteParts parts) : held_(std::move(held)), parts_(std::move(parts)) {}
  HeldText held_;
  ByteParts parts_;
};

// A byte array of an answer that reaches the page beside the answer's JSON rather than as
// number text in it: `path` names the object members that lead to it from the answer's value
// (empty: the value itself), where the JSON holds null. The page script puts the promised
// array of numbers there before the page sees the answer.
struct AnswerBytes {
  std::vector<std::string> path;
  std::string bytes;
};

// An answer already encoded: JSON text and the byte arrays that go beside it.
struct RawAnswer {
  std::string json;
  std::vector<AnswerBytes> bytes;
  // Kept until the answer's script has been handed to the page (or the answer went nowhere):
  // what its maker holds for it, such as its room in a bound on the memory answers take.
  std::shared_ptr<void> keep = {};
  // The answer as one JSON text, the byte arrays written in place as numbers.
  std::string expanded() const;
};

// JSON arguments (as a tree, or as text for the commands that ask for it), or the raw byte
// body of a call that sent bytes.
using InvokeBody = std::variant<nlohmann::ordered_json, std::vector<uint8_t>, ArgsText>;

// One-shot answer of a page call. any thread; moves into tasks. Holds only a weak lease on
// the page: an answer after the page went (window destroyed, page reloaded) goes nowhere.
// A second answer is ignored; when the last copy of a Reply goes without an answer, the
// page's call fails with dropped_reply_error(cmd), so no page waits forever.
class Reply {
 public:
  Reply() = default;
  void resolve(const nlohmann::ordered_json& value) const;
  // An answer already encoded as JSON text (e.g. a byte array from a fast encoder).
  void resolve_raw(std::string json_text) const;
  // An answer already encoded, its byte arrays beside it.
  void resolve_raw(RawAnswer answer) const;
  void reject(std::string error) const;
  // True once an answer was given (or this Reply is empty).
  bool answered() const;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend struct detail::AppCore;
  explicit Reply(std::shared_ptr<detail::ReplyCore> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::ReplyCore> core_;
};

struct Invoke {
  std::string cmd;
  InvokeBody body;
  Webview webview;
  Reply reply;
  // The call's message was large, so it was read off the main thread: what is left of its
  // arguments is best let go there too (a tree of millions of values takes long to free).
  bool large = false;
};

// main: the product dispatcher. Returns false when it does not know `cmd`; it then must not
// have answered, and the framework fails the call with the not-found text.
using InvokeHandler = std::function<bool(Invoke&&)>;

std::string command_not_found(std::string_view cmd);    // "Command <cmd> not found"
std::string dropped_reply_error(std::string_view cmd);  // "Command <cmd> ended without an answer"

namespace detail {
struct ChannelLease;
}

// A channel the page opened and passed by reference. any thread. Copies share one channel;
// when the last copy goes, the page's channel closes (after the messages sent before).
class PageChannel {
 public:
  PageChannel() = default;
  uint32_t id() const;
  // False when the page or the channel is gone. Messages reach the page in the order of
  // their send() calls.
  bool send(const nlohmann::ordered_json& message) const;

 private:
  friend class Webview;
  friend struct detail::AppCore;
  explicit PageChannel(std::shared_ptr<detail::ChannelLease> lease) : lease_(std::move(lease)) {}
  std::shared_ptr<detail::ChannelLease> lease_;
};

}  // namespace fw

// The reading of one message that a page posted (docs/internals/page-bridge.md). It touches
// no state of the bridge, so a large message can be read off the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/bridge.h"

namespace fw::detail {

// A page message longer than this is not read (the page script refuses such a call itself).
inline constexpr std::size_t MAX_PAGE_MESSAGE = 256u * 1024 * 1024;
inline constexpr std::size_t MAX_PAGE_MESSAGE_DEPTH = 128;
// Messages from this size on are read on the task pool, so that the main thread never waits
// for a large one; the page's later messages wait for it, in order.
inline constexpr std::size_t OFF_MAIN_PAGE_MESSAGE = 256u * 1024;
// Messages from this size on count toward a burst of large work (base::memory), whatever
// becomes of them.
inline constexpr std::size_t LARGE_PAGE_MESSAGE = 64u * 1024;
// Open channels one page may hold.
inline constexpr std::size_t MAX_PAGE_CHANNELS = 4096;
// Byte views one call may carry beside its text (empty ones cost their bookkeeping alone).
inline constexpr std::size_t MAX_PAGE_BYTE_PARTS = 4096;
// Command names are short; a longer one is refused before it is quoted anywhere.
inline constexpr std::size_t MAX_COMMAND_NAME = 256;

// What one page message asks for.
struct PageMessage {
  enum class Kind {
    dropped,  // nothing can be answered: `why` goes to stderr
    refused,  // answered with the error `why` under `call_id`
    call,
  };
  Kind kind = Kind::dropped;
  std::string why;
  nlohmann::ordered_json call_id;
  std::string cmd;
  std::string key;
  InvokeBody body;
  std::vector<uint32_t> channels;
  bool binary = false;  // came over the backend's byte lane (set by the framework, not read)
  bool large = false;   // was read off the main thread (set by the framework)
};

using ArgsAsText = std::function<bool(std::string_view cmd)>;

// What a message is read against.
struct ReadRules {
  // The launch's invoke key: a call that carries another is read no further than its name
  // (the caller refuses it). Empty: the caller checks every key.
  std::string invoke_key;
  // The commands whose arguments stay text (may be empty).
  ArgsAsText args_as_text;
  // Of those, the commands that take bytes: only their calls may carry byte views (may be
  // empty: none may).
  ArgsAsText takes_byte_views;
};

struct PageMessageReader {
  // Any thread. `parts`: the byte views posted beside the text.
  static PageMessage read(HeldText text, ByteParts parts, const ReadRules& rules);
};

// What a message longer than MAX_PAGE_MESSAGE reads as, without its text.
PageMessage too_long_page_message();

// A message as a backend's loader hands it over, wherever it is read: its text and the byte
// views beside it, or why it could not be read (then it is dropped with that line).
struct LoadedMessage {
  HeldText text;
  ByteParts parts;
  std::string unreadable;
};
using MessageLoader = std::function<LoadedMessage()>;

// Loads and reads one message. Any thread.
PageMessage load_page_message(const MessageLoader& load, const ReadRules& rules);

inline PageMessage read_page_message(HeldText text, const ReadRules& rules, ByteParts parts = {}) {
  return PageMessageReader::read(std::move(text), std::move(parts), rules);
}

// Every command named by `args_as_text` reads text and takes bytes; the key is not checked.
inline PageMessage read_page_message(std::shared_ptr<const std::string> text, const ArgsAsText& args_as_text,
                                     ByteParts parts = {}) {
  std::string_view view = *text;
  return PageMessageReader::read(HeldText{std::move(text), view}, std::move(parts),
                                 ReadRules{{}, args_as_text, args_as_text});
}

}  // namespace fw::detail

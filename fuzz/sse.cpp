// The server-sent-events reader of the sync stream. The first byte chooses where the rest
// is cut into chunks; besides crashes, the stream read in those chunks gives the same
// messages (or the same failure) as the stream read in one piece.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bridge/sync.h"
#include "check.h"

namespace {

struct Read {
  std::vector<desktop_sync::SyncMessage> messages;
  std::string error;
};

Read read_in_chunks(std::string_view stream, std::size_t step) {
  desktop_sync::Parser parser;
  Read out;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    auto got = parser.feed(stream.substr(at, step));
    if (!got) {
      out.error = got.error();
      return out;
    }
    for (auto& m : *got) out.messages.push_back(std::move(m));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 17 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const Read whole = read_in_chunks(stream, stream.size() + 1);
  const Read pieces = read_in_chunks(stream, step);
  FUZZ_CHECK(whole.error == pieces.error);
  // A failing chunk discards its earlier messages, so only successful reads compare whole.
  if (whole.error.empty()) FUZZ_CHECK(whole.messages == pieces.messages);
  for (const auto& m : whole.messages) FUZZ_CHECK(!m.event.empty());
  return 0;
}

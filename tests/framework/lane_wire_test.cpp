// How the application reads a page call from the byte lane's memory file: the sizes the page's
// process states are checked against the limits and against the file before anything is read.
#include "framework/gtk/lane/lane_wire.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using tamblor_lane::CallRead;
using Status = CallRead::Status;

// A memory file holding `content`, sealed as either end of the lane seals it unless `seal` is
// off.
int lane_memory_file(const std::string& content, bool seal = true) {
  if (seal) {
    int fd = tamblor_lane::sealed_file("lane-test", {{content.data(), content.size()}});
    EXPECT_GE(fd, 0);
    return fd;
  }
  int fd = memfd_create("lane-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(tamblor_lane::write_all(fd, content.data(), content.size()));
  return fd;
}

struct LaneFd {
  int fd;
  ~LaneFd() { close(fd); }
};

TEST(LaneCall, ReadsTheTextAndEachPartFromASealedFile) {
  const std::string text = R"({"kind":"invoke","id":1})";
  std::string bytes(256, '\0');
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<char>(i);
  LaneFd f{lane_memory_file(text + bytes + "xyz")};
  auto call = tamblor_lane::read_call(f.fd, text.size(), {0, 256, 3}, 1 << 20, 16);
  ASSERT_EQ(call.status, Status::read);
  // Mapped, not copied: the text and the parts are the file's own pages.
  ASSERT_TRUE(call.map);
  EXPECT_EQ(static_cast<const void*>(call.text.data()), static_cast<const void*>(call.map->data()));
  EXPECT_EQ(call.text, text);
  ASSERT_EQ(call.parts.size(), 3u);
  EXPECT_TRUE(call.parts[0].empty());
  EXPECT_EQ(std::string(call.parts[1].begin(), call.parts[1].end()), bytes);
  EXPECT_EQ(std::string(call.parts[2].begin(), call.parts[2].end()), "xyz");
}

TEST(LaneCall, SizesThePageStatesAreCheckedBeforeAnythingIsRead) {
  const std::string text = "{}";
  struct Case {
    const char* name;
    std::string content;
    bool seal;
    std::vector<std::uint64_t> sizes;
    Status status;
    bool parts;  // the parts came with the text
  };
  const std::uint64_t huge = ~std::uint64_t{0};
  const Case cases[] = {
      {"over the limit together", text + std::string(10, 'a'), true, {5, 5}, Status::too_long, false},
      {"a part's size that wraps the total", text + "ab", true, {huge, 3}, Status::too_long, false},
      {"a file shorter than it says", text + "abc", true, {4}, Status::unreadable, false},
      {"a file that is not sealed", text + "abc", false, {3}, Status::unreadable, false},
      {"more parts than a call may carry", text + "abcde", true, {1, 1, 1, 1, 1}, Status::read, false},
      {"at the limit", text + std::string(10, 'a'), true, {2, 2, 2, 2}, Status::read, true},
  };
  for (const auto& c : cases) {
    LaneFd f{lane_memory_file(c.content, c.seal)};
    auto call = tamblor_lane::read_call(f.fd, text.size(), c.sizes, text.size() + 8, 4);
    EXPECT_EQ(call.status, c.status) << c.name;
    EXPECT_EQ(!call.parts.empty(), c.parts) << c.name;
    // Refused calls still carry their text, so the page hears why under the call's id.
    if (c.status == Status::read) {
      EXPECT_EQ(call.text, text) << c.name;
    }
  }
  // Not a regular file at all: a pipe.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  LaneFd r{pipe_ends[0]}, w{pipe_ends[1]};
  EXPECT_EQ(tamblor_lane::read_call(r.fd, 0, {}, 16, 4).status, Status::unreadable);
}

}  // namespace

// The byte lane's call reader: what the page's process says of a call (the text's length and
// each part's) against a memory file of its own making. The first byte says whether the file
// is sealed and how many parts are stated, then come the text's length and each part's (two
// bytes each), then the file's content. Besides crashes: a call read whole holds exactly the
// stated lengths and the file's bytes in order; one over the limits is never read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "check.h"
#include "framework/gtk/lane/lane_wire.h"

namespace {

constexpr std::uint64_t MAX_TOTAL = 4096;
constexpr std::size_t MAX_PARTS = 4;

std::uint64_t two(const std::uint8_t* p) { return p[0] | (std::uint64_t{p[1]} << 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool seal = data[0] & 1;
  const std::size_t count = (data[0] >> 1) % (MAX_PARTS + 3);
  const std::uint64_t text_size = two(data + 1);
  std::size_t at = 3;
  if (size < at + 2 * count) return 0;
  std::vector<std::uint64_t> sizes;
  for (std::size_t i = 0; i < count; ++i, at += 2) sizes.push_back(two(data + at));
  const std::uint8_t* content = data + at;
  const std::size_t content_size = size - at;

  int fd = seal ? tamblor_lane::sealed_file("fuzz", {{content, content_size}})
                : memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return 0;
  if (!seal && !tamblor_lane::write_all(fd, content, content_size)) {
    close(fd);
    return 0;
  }
  auto call = tamblor_lane::read_call(fd, text_size, sizes, MAX_TOTAL, MAX_PARTS);
  close(fd);

  std::uint64_t total = text_size;
  for (auto s : sizes) total += s;
  using Status = tamblor_lane::CallRead::Status;
  if (total > MAX_TOTAL) FUZZ_CHECK(call.status == Status::too_long);
  if (call.status != Status::read) return 0;
  FUZZ_CHECK(seal && total <= MAX_TOTAL && total <= content_size);
  FUZZ_CHECK(call.text.size() == text_size && std::memcmp(call.text.data(), content, text_size) == 0);
  if (count > MAX_PARTS) FUZZ_CHECK(call.parts.empty());
  if (call.parts.empty()) return 0;
  FUZZ_CHECK(call.parts.size() == count);
  std::size_t from = text_size;
  for (std::size_t i = 0; i < count; ++i) {
    FUZZ_CHECK(call.parts[i].size() == sizes[i]);
    FUZZ_CHECK(sizes[i] == 0 || std::memcmp(call.parts[i].data(), content + from, sizes[i]) == 0);
    from += sizes[i];
  }
  return 0;
}

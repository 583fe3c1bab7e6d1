// What the byte lane's two ends (page_lane.cpp in the engine's web process, the GTK backend in
// ours) agree on: the messages' names, the module's file name, and whole reads and writes of
// the memory files. Header-only, so that the module links nothing of ours.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace tamblor_lane {

inline constexpr const char* CALL = "tamblor-call";      // page -> application
inline constexpr const char* ANSWER = "tamblor-answer";  // application -> page
inline constexpr const char* MODULE = "libtamblor-page-lane.so";
// Every file either end sends carries these: neither side can change what the other reads.
inline constexpr int SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

inline bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool read_at(int fd, void* data, std::size_t size, off_t offset) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace tamblor_lane

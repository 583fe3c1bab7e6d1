// What the byte lane's two ends (page_lane.cpp in the engine's web process, the GTK backend in
// ours) agree on: the messages' names, the module's file name, and whole reads and writes of
// the memory files. Header-only, so that the module links nothing of ours.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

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

// Bytes to go into a file: where they are and how many.
struct Piece {
  const void* data;
  std::size_t size;
};

// A memory file named `name` holding `pieces` back to back, sealed; -1 when it could not be
// made.
inline int sealed_file(const char* name, const std::vector<Piece>& pieces) {
  int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  bool ok = true;
  for (const auto& piece : pieces) ok = ok && (piece.size == 0 || write_all(fd, piece.data, piece.size));
  if (!ok || fcntl(fd, F_ADD_SEALS, SEALS) != 0) {
    close(fd);
    return -1;
  }
  return fd;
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

// A mapping of a call's memory file, read-only; unmapped when the last holder goes.
class Mapping {
 public:
  Mapping(void* base, std::size_t size) : base_(base), size_(size) {}
  ~Mapping() {
    if (base_) munmap(base_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(base_); }

 private:
  void* base_;
  std::size_t size_;
};

// The text and parts a call states, together, when they are within `max_total`.
inline std::optional<std::uint64_t> call_size(std::uint64_t text_size, const std::vector<std::uint64_t>& sizes,
                                              std::uint64_t max_total) {
  if (text_size > max_total) return std::nullopt;
  std::uint64_t total = text_size;
  for (std::uint64_t s : sizes) {
    if (s > max_total - total) return std::nullopt;
    total += s;
  }
  return total;
}

// A call as the application reads it from the page's process, which it does not trust with
// the sizes: `text_size` and `sizes` are what the message said, `fd` its file. The file is
// mapped, not copied: the text and the parts are views into the mapping, which `map` holds.
struct CallRead {
  enum class Status {
    read,        // the text and the parts (parts left empty when they were more than a call
                 // may carry: the reader then refuses the call)
    too_long,    // text and parts together are over the limit; nothing was read
    unreadable,  // not a sealed memory file holding them, or it could not be mapped
  };
  Status status = Status::unreadable;
  std::shared_ptr<const Mapping> map;
  std::string_view text;
  std::vector<std::span<const std::uint8_t>> parts;
};

inline CallRead read_call(int fd, std::uint64_t text_size, const std::vector<std::uint64_t>& sizes,
                          std::uint64_t max_total, std::size_t max_parts) {
  CallRead out;
  const auto total = call_size(text_size, sizes, max_total);
  if (!total) {
    out.status = CallRead::Status::too_long;
    return out;
  }
  // Only a sealed memory file: what is mapped cannot change, and cannot shrink under the
  // mapping (which would fault on reading).
  struct stat st {};
  const int seals = fcntl(fd, F_GET_SEALS);
  const int needed = F_SEAL_SHRINK | F_SEAL_WRITE;
  if (seals < 0 || (seals & needed) != needed || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < *total)
    return out;
  if (*total > 0) {
    void* base = mmap(nullptr, *total, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return out;
    out.map = std::make_shared<const Mapping>(base, *total);
  }
  // An empty call maps nothing; its views still point somewhere, so that no reader of them
  // is handed a null pointer.
  static const std::uint8_t nothing[1] = {0};
  const std::uint8_t* data = out.map ? out.map->data() : nothing;
  out.text = std::string_view(reinterpret_cast<const char*>(data), text_size);
  out.status = CallRead::Status::read;
  if (sizes.size() > max_parts) return out;
  std::uint64_t at = text_size;
  out.parts.reserve(sizes.size());
  for (std::uint64_t s : sizes) {
    out.parts.emplace_back(out.map ? data + at : data, s);
    at += s;
  }
  return out;
}

}  // namespace tamblor_lane

// Local attachment files: a page that holds an attachment's bytes has them staged as a
// private file in the cache folder, chunk by chunk, then saved to the Downloads folder or
// opened with the default application. Ids are made here (16 random bytes in hex) and name
// the staging directory; nothing the page chooses ever becomes part of a path, except the
// file name, which the name rule keeps to one path component.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "attachments/transfer_registry.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "framework/app.h"
#include "framework/window.h"

namespace desktop_local_attachment {

inline constexpr std::size_t MAX_NAME_BYTES = 240;
inline constexpr std::chrono::seconds IDLE_EXPIRY{300};
inline constexpr const char* EXPORTS_ROOT = "local-attachment-exports";
inline constexpr const char* STAGED_FILE = "payload.part";
// A copy to Downloads is written under PARTIAL_PREFIX + 32 hexadecimal digits + PARTIAL_SUFFIX
// until it is whole.
inline constexpr const char* PARTIAL_PREFIX = ".tamblor-download-";
inline constexpr const char* PARTIAL_SUFFIX = ".part";

// One live transfer. Releasing it (destroying it) deletes its staging directory and closes
// the staged file, unless the directory was handed on (`keep_directory`).
class Pending {
 public:
  Pending(base::FileSystem& fs, std::filesystem::path dir, int fd);
  Pending(Pending&& other) noexcept;
  Pending& operator=(Pending&&) = delete;
  ~Pending();

  std::string owner_id;
  std::string window_label;
  std::uint64_t generation = 0;
  std::string file_name;
  std::uint64_t size = 0;
  std::uint64_t written = 0;
  bool download = false;
  desktop_attachments::Instant last_activity;  // begin and every write

  const std::filesystem::path& dir() const { return dir_; }
  int fd() const { return fd_; }
  // The directory outlives the transfer; answers it.
  std::filesystem::path keep_directory();

 private:
  base::FileSystem* fs_;
  std::filesystem::path dir_;
  int fd_ = -1;
};

struct Inner {
  std::map<std::string, Pending> pending;
  std::vector<std::filesystem::path> opened;
  std::uint64_t revocations = 0;  // a finish that worked unlocked looks whether one came
};

struct LocalSettings {
  base::Clock* clock = &base::real_clock();
  base::FileSystem* fs = &base::real_fs();
};

class DesktopLocalAttachmentState {
 public:
  DesktopLocalAttachmentState() = default;
  ~DesktopLocalAttachmentState();
  DesktopLocalAttachmentState(const DesktopLocalAttachmentState&) = delete;
  DesktopLocalAttachmentState& operator=(const DesktopLocalAttachmentState&) = delete;

  // Deletes every staging directory, of live transfers and of opened files.
  void revoke();

  // Test harnesses only; before the first transfer.
  void configure(LocalSettings s) { settings_ = s; }
  const LocalSettings& settings() const { return settings_; }

  base::PoisonMutex<Inner> inner;

 private:
  LocalSettings settings_;
};

// The name unchanged, or "DESKTOP_LOCAL_FILE_NAME_DENIED".
base::Result<std::string> safe_name(const std::string& name);
// The candidates for a copy of `name`: the name, then "stem (n).ext" for n = 1 … 9999.
std::string numbered_name(const std::string& name, int n);
// The user's Downloads folder: XDG_DOWNLOAD_DIR of the user-dirs file, else ~/Downloads;
// created when missing.
base::Result<std::filesystem::path> downloads_folder(base::FileSystem& fs);
// Copies the completed file into `folder` under a free name (0600, flushed, and given that
// name only when whole, without replacing anything); answers the copy's path.
base::Result<std::filesystem::path> copy_download(base::FileSystem& fs, const std::filesystem::path& completed,
                                                  const std::filesystem::path& folder, const std::string& name,
                                                  std::stop_token stop = {});

// main
base::Result<base::json::Json> desktop_local_attachment_begin(fw::App& app, fw::Window& window,
                                                              std::uint64_t generation, const std::string& name,
                                                              std::uint64_t size, bool download);
base::Status desktop_local_attachment_write(fw::App& app, fw::Window& window, std::uint64_t generation,
                                            const std::string& id, std::uint64_t offset,
                                            const std::vector<std::uint8_t>& bytes);
base::Status desktop_local_attachment_cancel(fw::App& app, fw::Window& window, std::uint64_t generation,
                                             const std::string& id);
// A blocking job: never on the main thread.
base::Status desktop_local_attachment_finish(fw::App& app, fw::Window& window, std::uint64_t generation,
                                             const std::string& id, std::stop_token stop = {});

}  // namespace desktop_local_attachment

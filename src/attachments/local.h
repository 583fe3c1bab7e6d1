// Local attachment files: a page that holds an attachment's bytes has them staged as a
// private file in the cache folder, chunk by chunk, then saved to the Downloads folder or
// opened with the default application. Ids are made here (16 random bytes in hex) and name
// the staging directory; nothing the page chooses ever becomes part of a path, except the
// file name, which the name rule keeps to one path component.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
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

// A staging folder of this run's, locked (an flock on the folder itself) for as long as the
// run uses it: another launch's sweep of leftovers tries the lock and leaves the folder alone
// while it is held. The lock goes with the process, so what a killed run left is swept.
// Discarding it (or destroying it) deletes the folder, then gives the lock up.
class StagingFolder {
 public:
  StagingFolder(base::FileSystem& fs, std::filesystem::path dir, int lock) : fs_(&fs), dir_(std::move(dir)), lock_(lock) {}
  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder() { discard(); }

  const std::filesystem::path& dir() const { return dir_; }
  void discard();

 private:
  base::FileSystem* fs_;
  std::filesystem::path dir_;
  int lock_ = -1;
};

// One live transfer. Releasing it (destroying it) deletes its staging directory and closes
// the staged file, unless the directory was handed on (`keep_directory`).
class Pending {
 public:
  Pending(base::FileSystem& fs, StagingFolder folder, int fd);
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

  const std::filesystem::path& dir() const { return folder_.dir(); }
  int fd() const { return fd_; }
  // The directory, with its lock, outlives the transfer; answers it.
  StagingFolder keep_directory();

 private:
  base::FileSystem* fs_;
  StagingFolder folder_;
  int fd_ = -1;
};

// The temporary names this process makes while the sweep of earlier runs' leftovers is under
// way, so that the sweep never takes one of this run's transfers for a leftover.
class OwnNames {
 public:
  void sweep_started();
  // Forgets every name: none is kept once the sweep is over.
  void sweep_ended();
  // Before the name is made on disk.
  void claim(const std::string& name);
  bool claimed(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  bool sweeping_ = false;
  std::set<std::string> names_;
};

struct Inner {
  std::map<std::string, Pending> pending;
  std::vector<StagingFolder> opened;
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
  const std::shared_ptr<OwnNames> own_names = std::make_shared<OwnNames>();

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
// name only when whole, without replacing anything); answers the copy's path. The partial
// copy's name is claimed in `own` before it is made.
base::Result<std::filesystem::path> copy_download(base::FileSystem& fs, const std::filesystem::path& completed,
                                                  const std::filesystem::path& folder, const std::string& name,
                                                  std::stop_token stop = {}, OwnNames* own = nullptr);

// A staging folder's name (32 lowercase hexadecimal digits); a partial copy's name.
bool staging_name(std::string_view name);
bool partial_name(std::string_view name);
// Removes what earlier runs left under these names when they were killed: the staging
// folders in `exports_root` and the partial copies in `downloads` (an empty path is skipped).
// Only a folder (staging) or a regular file (partial) of this user, never a link nor what it
// points to, never a name `own` has claimed, and never one whose lock is held: every live
// launch (this one too) holds the lock of each of its staging folders and partial copies, so
// that two launches that each hold an instance of their own (their runtime folders differ)
// never take each other's live files. Answers how many it removed.
std::size_t remove_leftovers(base::FileSystem& fs, const std::filesystem::path& exports_root,
                             const std::filesystem::path& downloads, const OwnNames& own, std::stop_token stop = {});
// any: remove_leftovers over the cache's staging root and the Downloads folder (neither is
// made when missing), as a blocking job; the state's names are claimed until it ends. The
// launch that holds the single instance calls it at start.
void sweep_leftovers(fw::App& app);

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

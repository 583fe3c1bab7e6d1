// Replace a file so that readers see either the old bytes or the new ones, never a mix:
// the bytes go to a fresh temporary file beside the target, which is synced and renamed
// over the target, and then the folder is synced so the rename itself survives a crash.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"

namespace base {

enum class AtomicStep { create_temp, write, sync, close, rename, sync_dir };

// "create_temp", "write", ...
std::string_view atomic_step_name(AtomicStep step);

struct AtomicWriteError {
  AtomicStep step = AtomicStep::create_temp;
  FsError cause;

  // "<step>: <system text>", e.g. "rename: No space left on device"
  std::string text() const;
};

struct AtomicWriteOptions {
  mode_t mode = 0644;    // the new file's permission bits, exactly (umask does not apply)
  bool sync_dir = true;  // fsync the folder after the rename
};

// On failure the temporary file is gone and the target is as it was. A failure of the
// folder sync comes after the rename: the new bytes are in place but may not survive a
// power loss, and the caller decides what that means.
Result<void, AtomicWriteError> write_file_atomic(FileSystem& fs, const std::filesystem::path& target,
                                                 std::string_view bytes, const AtomicWriteOptions& options = {});

}  // namespace base

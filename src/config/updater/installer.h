// Installs a new application folder from an update package on Linux.
//
// The package is a gzip-compressed tar archive holding one top-level folder (any name); that
// folder's contents become the application folder. It is unpacked into a staging folder
// beside the installed one, then swapped in by two renames: installed -> aside, staged ->
// installed. Any failure before the second rename completes puts the installed folder back
// (or never moved it), so the running application's folder is left as it was; the staging
// folder is removed. Only the removal of the folder set aside may fail after success, which
// leaves a hidden ".<name>.previous-*" folder beside the new one and is not an error; the
// next install removes such leftovers (and staging folders of an attempt cut off by a crash).
//
// Unpacking is strict: absolute paths, ".." components, paths through a link, links that
// lead outside the folder (resolved through the package's other links, as the kernel
// would), link loops, device files, fifos and sockets, duplicate files and archives over
// the limits are refused, and nothing of the staging folder survives the refusal.
// File bytes go through the file-system seam (so tests can fail any step); symbolic links are
// made with symlink(2) directly, as the seam has no such call.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/fs.h"
#include "base/result.h"

namespace updater {

struct UnpackLimits {
  std::uint64_t max_total_bytes = 4ull * 1024 * 1024 * 1024;  // sum of the files' sizes
  std::uint64_t max_entries = 200000;
};

// Unpacks `package` into `dest`, an existing empty folder. On failure `dest` may hold part
// of the archive: the caller removes it.
base::Status unpack_package(base::FileSystem& fs, const std::filesystem::path& package,
                            const std::filesystem::path& dest, const UnpackLimits& limits = {});

// Replaces the folder `app_dir` by the package's folder. On failure `app_dir` is as it was.
// A refusal for lack of rights says so in a text of its own.
base::Status install_package(base::FileSystem& fs, const std::filesystem::path& package,
                             const std::filesystem::path& app_dir, const UnpackLimits& limits = {});

}  // namespace updater

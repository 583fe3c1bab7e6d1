// The staging check of a run: the staged manifest, as the source page wrote it, against the
// blob files beside it. It reads only the files it names, so a harness can run it on any
// manifest over a folder of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "base/result.h"

namespace desktop_migration {

// The most bytes that one chunk call carries or reads.
inline constexpr std::uint64_t CHUNK_BYTES = 262'144;

// The staged file of blob `id` in a run directory.
std::string blob_name(std::uint64_t id);

// The staged manifest (parsed) against the staged blob files of the run directory: the
// schema, database version, owner and required tables, and every blob's size and chunk digests
// read back from its file. The error is the code the stage command answers.
base::Status validate_files(base::FileSystem& fs, const std::filesystem::path& run_dir,
                            const base::json::Json& manifest, const std::string& owner_id);

}  // namespace desktop_migration

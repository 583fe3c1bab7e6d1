// What the eight hand-off commands share: the caller check, the tool kinds, the home
// folder and the fixed paths under it.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "integrations/ai_handoff/environment.h"

namespace ai_handoff {

enum class HookKind { claude = 0, codex = 1, workbuddy = 2 };
inline constexpr std::array<HookKind, 3> ALL_KINDS = {HookKind::claude, HookKind::codex, HookKind::workbuddy};

// "claude", "codex", "workbuddy": the name in the hooks argument and in the hook command.
std::string_view kind_name(HookKind kind);

// Marks a hook entry as ours, whatever home folder stands before it.
inline constexpr std::string_view HOOK_MARKER = "/.tamblor/hooks/tamblor-hook.sh";

// The page URL as the framework read it (an error when it could not), checked by the
// shell's internal-URL rule.
base::Status ensure_internal_caller(const base::Result<std::string>& page_url);

// Each kind once, in the order of first appearance.
base::Result<std::vector<HookKind>> parse_hook_kinds(const std::vector<std::string>& names);

// HOME, when set to an absolute path; unchanged (a trailing "/" stays).
base::Result<std::filesystem::path> home_dir(const Environment& env);

std::filesystem::path config_path(const std::filesystem::path& home, HookKind kind);
std::filesystem::path tamblor_dir(const std::filesystem::path& home);
std::filesystem::path hooks_dir(const std::filesystem::path& home);
std::filesystem::path hook_script_path(const std::filesystem::path& home);
// The JSON field reader the script uses where the system has no plutil.
std::filesystem::path json_field_reader_path(const std::filesystem::path& home);
std::filesystem::path credentials_path(const std::filesystem::path& home);
std::filesystem::path codex_config_toml_path(const std::filesystem::path& home);

// Creates the folder (and any missing above it) and sets its own mode to exactly 0700.
base::Status ensure_private_dir(base::FileSystem& fs, const std::filesystem::path& path);

}  // namespace ai_handoff

/*
 * Turns what a page sends into checked values and derives the paths under the home folder. The
 * path functions only join names and touch no disk, while ensure_private_dir changes the file
 * system. Failures come back as error texts for the caller to pass on.
 */
#include "integrations/ai_handoff/frame.h"

#include <algorithm>

#include "base/json.h"
#include "base/url.h"
#include "integrations/ai_handoff/text.h"
#include "shell/navigation.h"

namespace ai_handoff {

namespace {
constexpr std::size_t MAX_QUOTED_KIND = 1024;
}  // namespace

std::string_view kind_name(HookKind kind) {
  switch (kind) {
    case HookKind::claude: return "claude";
    case HookKind::codex: return "codex";
    case HookKind::workbuddy: return "workbuddy";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return "claude";
}

base::Status ensure_internal_caller(const base::Result<std::string>& page_url) {
  if (!page_url.ok()) return base::err("读不到调用页地址：" + page_url.error());
  auto url = base::Url::parse(*page_url);
  // A page address that does not parse gets the same refusal as a foreign page.
  if (url.ok() && navigation::is_internal_url(*url)) return {};
  return base::err("只有 Tamblor 自己的页面可以调用这个命令");
}

base::Result<std::vector<HookKind>> parse_hook_kinds(const std::vector<std::string>& names) {
  std::vector<HookKind> kinds;
  for (const auto& name : names) {
    // Matching through kind_name keeps the accepted names and the written names the same. The
    // match is exact, so "Codex" is refused.
    auto found = std::find_if(ALL_KINDS.begin(), ALL_KINDS.end(), [&](HookKind k) { return kind_name(k) == name; });
    // Quoted up to the length of an error text a page receives (a longer one is cut there
    // anyway), so that a page's megabytes are neither copied nor carried back.
    if (found == ALL_KINDS.end()) return base::err("不认识的 hook 种类：" + base::json::clip(name, MAX_QUOTED_KIND));
    // The names codex, claude, codex give codex, claude.
    if (std::find(kinds.begin(), kinds.end(), *found) == kinds.end()) kinds.push_back(*found);
  }
  // Only an empty list of names gets here with no kinds, as an unknown name has already returned.
  if (kinds.empty()) return base::err("没有选择要连接的工具");
  return kinds;
}

base::Result<std::filesystem::path> home_dir(const Environment& env) {
  // The order matters: the value is read only once it is known to be set, and its first byte only
  // once it is not empty. A relative home would make every derived path depend on the working
  // directory.
  if (!env.home || env.home->empty() || (*env.home)[0] != '/') return base::err("找不到当前用户的主目录");
  return std::filesystem::path(*env.home);
}

std::filesystem::path config_path(const std::filesystem::path& home, HookKind kind) {
  switch (kind) {
    case HookKind::claude: return home / ".claude" / "settings.json";
    case HookKind::codex: return home / ".codex" / "hooks.json";
    case HookKind::workbuddy: return home / ".workbuddy" / "settings.json";
  }
  return home / ".claude" / "settings.json";
}

std::filesystem::path tamblor_dir(const std::filesystem::path& home) { return home / ".tamblor"; }
std::filesystem::path hooks_dir(const std::filesystem::path& home) { return tamblor_dir(home) / "hooks"; }
std::filesystem::path hook_script_path(const std::filesystem::path& home) {
  return hooks_dir(home) / "tamblor-hook.sh";
}
std::filesystem::path json_field_reader_path(const std::filesystem::path& home) {
  return hooks_dir(home) / "tamblor-json-field";
}
std::filesystem::path credentials_path(const std::filesystem::path& home) {
  return tamblor_dir(home) / "credentials.json";
}
std::filesystem::path codex_config_toml_path(const std::filesystem::path& home) {
  return home / ".codex" / "config.toml";
}

base::Status ensure_private_dir(base::FileSystem& fs, const std::filesystem::path& path) {
  // The wide mode is what missing parents are asked for too; only the last folder is narrowed
  // below.
  if (auto made = fs.create_directories(path, 0777); !made) {
    return base::err("创建 " + text::display(path) + " 失败：" + made.error().message);
  }
  // Checked before the mode is set, so that a plain file standing at this path is reported and
  // keeps its permissions.
  if (auto info = fs.stat(path); info.ok() && info->exists && info->type != base::FileType::directory) {
    return base::err("创建 " + text::display(path) + " 失败：" +
                     base::make_fs_error(base::FsOp::mkdir, path, ENOTDIR).message);
  }
  // Also narrows a folder that was there before with a wider mode.
  if (auto set = fs.chmod(path, 0700); !set) {
    return base::err("设置 " + text::display(path) + " 权限失败：" + set.error().message);
  }
  return {};
}

}  // namespace ai_handoff

/*
 * Carries out the page's commands for installing, removing and inspecting hooks in the
 * configuration files of several tools. Each command first checks the calling page and returns
 * before any other work if it is refused. Install and uninstall then work in two phases: they
 * read, parse and edit the configurations in memory as PlannedFile entries, and hand the changed
 * ones to apply_config_changes as one batch. A file that cannot be read or parsed therefore stops
 * the command before a configuration is written. The remaining commands answer with paths, status
 * or device facts, or open a link.
 */
#include "integrations/ai_handoff/commands.h"

#include <optional>

#include "base/json.h"
#include "integrations/ai_handoff/codex_trust.h"
#include "integrations/ai_handoff/config_document.h"
#include "integrations/ai_handoff/config_writes.h"
#include "integrations/ai_handoff/credentials.h"
#include "integrations/ai_handoff/device_facts.h"
#include "integrations/ai_handoff/frame.h"
#include "integrations/ai_handoff/resources.h"
#include "integrations/ai_handoff/text.h"
#include "integrations/ai_handoff/tool_links.h"

namespace ai_handoff {
namespace {

namespace fs = std::filesystem;

// One configuration file as planned in memory. Two kinds whose paths lead to the same
// file (same device and inode, or the same path when it does not exist yet) share one
// entry, so both edits land in one document instead of the second write replacing the
// first.
struct PlannedFile {
  fs::path target;
  // The text as read, absent when the file did not exist; it travels with the new text into the
  // ConfigChange.
  std::optional<std::string> previous;
  Json document;
  // Device and inode, absent when the file did not exist at planning time.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
  // Set once an edit really altered the document; entries without it are not serialised or
  // written.
  bool changed = false;
  std::optional<std::vector<HookEntryMove>> moves;  // of the first strip, for the Codex trust step
};

// The parameter hides the namespace alias fs, yet fs::path still compiles because a name before ::
// is looked up among namespaces and types only.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(base::FileSystem& fs, const fs::path& path) {
  auto info = fs.stat(path);
  if (!info.ok() || !info->exists) return std::nullopt;
  return std::pair{info->device, info->inode};
}

PlannedFile* find_planned(std::vector<PlannedFile>& planned, const fs::path& target,
                          const std::optional<std::pair<std::uint64_t, std::uint64_t>>& identity) {
  for (auto& p : planned) {
    // Two paths that both lead to device 5, inode 9 give one entry. Paths are compared only when
    // neither file exists, as there is no inode to go by then.
    if (identity ? p.identity == identity : (!p.identity && p.target == target)) return &p;
  }
  return nullptr;
}

// The message ends by saying that nothing was modified, so use it only for failures that come
// before the first write.
std::string untouched(const fs::path& target, const std::string& error) {
  return text::display(target) + "：" + error + "，未做任何修改";
}

// Resolves, reads and parses a kind's configuration (or finds it already planned).
// Absent when the file does not exist and `skip_absent` is set.
base::Result<PlannedFile*> plan_file(base::FileSystem& fs, std::vector<PlannedFile>& planned, const fs::path& path,
                                     bool skip_absent) {
  // The target is resolved before the lookup, so the lookup, the read and the later write all
  // concern the same path.
  const fs::path target = resolve_write_target(fs, path);
  const auto identity = file_identity(fs, target);
  // A known entry is returned with the edits made so far, not read again from disk, so a second
  // kind adds to the first kind's changes.
  if (PlannedFile* known = find_planned(planned, target, identity)) return known;
  auto read = read_optional(fs, target);
  if (!read.ok()) return base::err(std::move(read).error());
  // A null pointer in a successful result means there is no file, which callers must tell apart
  // from an error.
  if (!*read && skip_absent) return static_cast<PlannedFile*>(nullptr);
  auto document = parse_config(*read);
  if (!document.ok()) return base::err(untouched(target, document.error()));
  planned.push_back({target, std::move(*read), std::move(*document), identity, false, std::nullopt});
  // The pointer goes into the vector and would dangle if the vector grew. Callers reserve one
  // place per kind beforehand, and each kind adds at most one entry.
  return &planned.back();
}

std::vector<ConfigChange> changes_of(const std::vector<PlannedFile>& planned) {
  std::vector<ConfigChange> changes;
  for (const auto& p : planned) {
    if (p.changed) changes.push_back({p.target, p.previous, serialize_config(p.document)});
  }
  return changes;
}

}  // namespace

Answer ai_handoff_plan_install(const PageUrl& page, Environment& env, const std::vector<std::string>& hooks) {
  if (auto caller = ensure_internal_caller(page); !caller) return base::err(caller.error());
  auto kinds = parse_hook_kinds(hooks);
  if (!kinds) return base::err(kinds.error());
  auto home = home_dir(env);
  if (!home) return base::err(home.error());
  Json paths = Json::array();
  for (HookKind kind : *kinds) paths.push_back(text::display(config_path(*home, kind)));
  paths.push_back(text::display(hook_script_path(*home)));
  paths.push_back(text::display(credentials_path(*home)));
  return paths;
}

Answer ai_handoff_install(const PageUrl& page, Environment& env, const std::vector<std::string>& hooks,
                          const std::string& device_id, const std::string& device_name, const std::string& device_key,
                          const std::string& api_base) {
  if (auto caller = ensure_internal_caller(page); !caller) return base::err(caller.error());
  auto kinds = parse_hook_kinds(hooks);
  if (!kinds) return base::err(kinds.error());
  auto home = home_dir(env);
  if (!home) return base::err(home.error());
  base::FileSystem& files = *env.fs;

  // Credentials are settled before planning starts, so unusable ones end the command with no
  // configuration touched.
  auto credentials = resolve_install_credentials(files, *home, device_id, device_name, device_key, api_base);
  if (!credentials) return base::err(credentials.error());

  std::vector<PlannedFile> planned;
  planned.reserve(kinds->size());
  for (HookKind kind : *kinds) {
    auto file = plan_file(files, planned, config_path(*home, kind), false);
    if (!file) return base::err(file.error());
    PlannedFile& p = **file;
    auto added = add_tamblor_hook(p.document, kind, hook_command(*home, kind));
    if (!added) return base::err(untouched(p.target, added.error()));
    // Only ever raised, not assigned from *added: when two kinds share a file, a false answer for
    // the second must not cancel the first one's edit.
    if (*added) p.changed = true;
  }

  // The folders, scripts and credentials come before the configurations. If one of these steps
  // fails, the tools' own files are still as they were.
  if (auto made = ensure_private_dir(files, tamblor_dir(*home)); !made) return base::err(made.error());
  if (auto made = ensure_private_dir(files, hooks_dir(*home)); !made) return base::err(made.error());
  if (auto written = write_atomic(files, hook_script_path(*home), resources::HOOK_SCRIPT, 0755); !written) {
    return base::err(written.error());
  }
  if (auto written = write_atomic(files, json_field_reader_path(*home), resources::JSON_FIELD_READER, 0755); !written) {
    return base::err(written.error());
  }
  // Mode 0600 lets only the owner read and write the credentials, while the scripts above get 0755
  // so that they can be run.
  if (auto written = write_atomic(files, credentials_path(*home), credentials_text(*credentials), 0600); !written) {
    return base::err(written.error());
  }
  if (auto applied = apply_config_changes(files, changes_of(planned), env.now()); !applied) {
    return base::err(applied.error());
  }
  return Json(nullptr);
}

Answer ai_handoff_uninstall(const PageUrl& page, Environment& env, const std::vector<std::string>& hooks,
                            bool remove_key) {
  if (auto caller = ensure_internal_caller(page); !caller) return base::err(caller.error());
  auto kinds = parse_hook_kinds(hooks);
  if (!kinds) return base::err(kinds.error());
  auto home = home_dir(env);
  if (!home) return base::err(home.error());
  base::FileSystem& files = *env.fs;

  std::vector<PlannedFile> planned;
  planned.reserve(kinds->size());
  std::optional<ConfigChange> trust_change;
  std::size_t trust_after = 0;  // the trust change follows the Codex change in the batch
  for (HookKind kind : *kinds) {
    auto file = plan_file(files, planned, config_path(*home, kind), true);
    if (!file) return base::err(file.error());
    // No configuration file means no hook to remove, so the kind is passed over and no file is
    // created.
    if (*file == nullptr) continue;
    PlannedFile& p = **file;
    if (auto moves = strip_hook_entries(p.document)) {
      p.changed = true;
      // The first strip's moves are kept because they start from the positions in the file on
      // disk; a later strip of a shared document would count from positions already shifted.
      if (!p.moves) p.moves = std::move(moves);
    }
    // Tests the entry's stored state instead of this round's strip, because another kind sharing
    // the file may have removed the entries already.
    if (kind != HookKind::codex || !p.changed || !p.moves) continue;

    const fs::path toml = resolve_write_target(files, codex_config_toml_path(*home));
    auto read = read_optional(files, toml);
    if (!read) return base::err(read.error());
    if (!*read) continue;
    auto pairs = trust_header_pairs(text::display(config_path(*home, HookKind::codex)), *p.moves);
    if (auto rewritten = rewrite_codex_trust_sections(**read, pairs)) {
      // Moving the old text out is fine here, as the rewritten text is a string of its own and
      // holds no view into it.
      trust_change = ConfigChange{toml, std::move(*read), std::move(*rewritten)};
      // The entry's index in planned: for the second entry, &p lies one past data(), giving 1.
      trust_after = static_cast<std::size_t>(&p - planned.data());
    }
  }

  std::vector<ConfigChange> batch;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    if (planned[i].changed)
      batch.push_back({planned[i].target, planned[i].previous, serialize_config(planned[i].document)});
    // Placed right behind the configuration whose entries moved, and independent of how many
    // unchanged entries were left out before it.
    if (trust_change && i == trust_after) batch.push_back(std::move(*trust_change));
  }
  if (auto applied = apply_config_changes(files, batch, env.now()); !applied) return base::err(applied.error());
  // Without remove_key the command ends here, leaving credentials and scripts in place for a later
  // install.
  if (!remove_key) return Json(nullptr);

  if (auto removed = remove_if_exists(files, credentials_path(*home)); !removed) return base::err(removed.error());
  // Looks at all kinds, not just the requested ones, since they share the scripts. If one kind is
  // uninstalled while another still has its hook, the scripts stay.
  for (HookKind kind : ALL_KINDS) {
    auto read = read_optional(files, config_path(*home, kind));
    if (read.ok() && *read && config_has_tamblor_hook(*read)) return Json(nullptr);
  }
  if (auto removed = remove_if_exists(files, hook_script_path(*home)); !removed) return base::err(removed.error());
  if (auto removed = remove_if_exists(files, json_field_reader_path(*home)); !removed)
    return base::err(removed.error());
  (void)files.rmdir(hooks_dir(*home));
  (void)files.rmdir(tamblor_dir(*home));
  return Json(nullptr);
}

Answer ai_handoff_local_status(const PageUrl& page, Environment& env) {
  if (auto caller = ensure_internal_caller(page); !caller) return base::err(caller.error());
  auto home = home_dir(env);
  if (!home) return base::err(home.error());
  base::FileSystem& files = *env.fs;

  // Both values stay null when the credentials file is missing, unreadable or not a JSON object;
  // the status is still answered.
  Json device_id = nullptr;
  Json device_name = nullptr;
  if (auto read = read_optional(files, credentials_path(*home)); read.ok() && *read) {
    if (auto stored = base::json::parse(**read); stored.ok() && stored->is_object()) {
      auto take = [&](const char* key, Json& into) {
        auto it = stored->find(key);
        // An empty or non-string value is treated like a missing one and leaves the null.
        if (it != stored->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) into = *it;
      };
      take("deviceId", device_id);
      take("deviceName", device_name);
    }
  }
  Json hooked = Json::object();
  for (HookKind kind : ALL_KINDS) {
    auto read = read_optional(files, config_path(*home, kind));
    // The tests run left to right: the text is looked into only after the read succeeded and the
    // file proved to exist. Otherwise the kind is reported as false.
    hooked[std::string(kind_name(kind))] = read.ok() && *read && config_has_tamblor_hook(*read);
  }
  Json answer = Json::object();
  answer["deviceId"] = std::move(device_id);
  answer["deviceName"] = std::move(device_name);
  answer["hooks"] = std::move(hooked);
  return answer;
}

Answer ai_handoff_probe_apps(const PageUrl& page, Environment& env) {
  if (auto caller = ensure_internal_caller(page); !caller) return base::err(caller.error());
  Json answer = Json::object();
  answer["claudeApp"] = env.app_registered_for(env, "claude://");
  answer["claudeCli"] = env.app_registered_for(env, "claude-cli://");
  answer["codex"] = env.app_registered_for(env, "codex://");
  answer["workbuddy"] = env.app_registered_for(env, "workbuddy://");
  return answer;
}

Answer ai_handoff_open(const PageUrl& page, Environment& env, const std::string& url) {
  if (auto caller = ensure_internal_caller(page); !caller) return base::err(caller.error());
  // A link whose prefix is not accepted is refused here, before the system is asked about it or
  // told to open it.
  auto prefix = tool_link_prefix(url);
  if (!prefix) return base::err(prefix.error());
  const std::string prefix_text(*prefix);
  // Asking first gives the page a clear message that no application handles the prefix, instead of
  // a general failure to open.
  if (!env.app_registered_for(env, prefix_text)) return base::err("没有找到可以打开 " + prefix_text + " 的应用");
  if (auto opened = env.open_url(url); !opened) {
    return base::err("打开 " + prefix_text + " 链接失败：" + opened.error());
  }
  return Json(nullptr);
}

Answer ai_handoff_machine_id(const PageUrl& page, Environment& env) {
  if (auto caller = ensure_internal_caller(page); !caller) return base::err(caller.error());
  if (auto id = machine_id(env)) return Json(*id);
  // Having no machine id is a normal answer, null, and not an error.
  return Json(nullptr);
}

Answer ai_handoff_device_name(const PageUrl& page, Environment& env) {
  if (auto caller = ensure_internal_caller(page); !caller) return base::err(caller.error());
  return Json(device_name(env));
}

}  // namespace ai_handoff

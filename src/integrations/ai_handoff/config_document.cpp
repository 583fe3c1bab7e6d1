/*
 * Finds, adds and removes one command entry under hooks.UserPromptSubmit in a parsed JSON settings
 * document, editing the tree in place so that the other settings stay as they were. Text enters
 * through parse_config, is changed by add_tamblor_hook or strip_hook_entries, and leaves through
 * serialize_config. Adding, removing and querying share one marker test to recognise an entry, so
 * they agree on what is ours as long as the command given to add_tamblor_hook contains
 * HOOK_MARKER.
 */
#include "integrations/ai_handoff/config_document.h"

#include "base/json.h"
#include "integrations/ai_handoff/text.h"

namespace ai_handoff {
namespace {

// The marker may stand anywhere in the command, so an entry still counts when its path, quoting or
// kind name differs from what hook_command would give now.
bool is_our_entry(const Json& entry) {
  if (!entry.is_object()) return false;
  auto command = entry.find("command");
  return command != entry.end() && command->is_string() &&
         command->get_ref<const std::string&>().find(HOOK_MARKER) != std::string::npos;
}

// hooks.UserPromptSubmit when both exist with the right types.
Json* prompt_groups(Json& document) {
  if (!document.is_object()) return nullptr;
  auto hooks = document.find("hooks");
  if (hooks == document.end() || !hooks->is_object()) return nullptr;
  auto groups = hooks->find("UserPromptSubmit");
  if (groups == hooks->end() || !groups->is_array()) return nullptr;
  // Points into the document itself, so the pointer holds only until the members around it are
  // inserted, erased or replaced.
  return &*groups;
}

bool any_group_hooked(const Json& groups) {
  for (const auto& g : groups) {
    if (group_has_tamblor_hook(g)) return true;
  }
  return false;
}

// Leaves a word made only of the listed ASCII characters as it is and puts everything else, the
// empty string included, in single quotes, where the shell expands nothing.
std::string shell_safe(const std::string& s) {
  bool plain = !s.empty();
  for (unsigned char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.' || c == '/' || c == ':' || c == '_';
    if (!ok) plain = false;
  }
  if (plain) return s;
  std::string out = "'";
  for (char c : s) {
    // Single quotes cannot contain a single quote, so the string is closed, an escaped quote added
    // and a new string opened: a'b becomes 'a'\''b'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace

base::Result<Json> parse_config(const std::optional<std::string>& text) {
  if (!text || text::trim(*text).empty()) return Json::object();
  // A person edits the file: the reason says where by line and column.
  auto parsed = base::json::parse(*text, {.lines_and_columns = true});
  if (!parsed.ok()) return base::err("不是合法的 JSON（" + parsed.error() + "）");
  // Valid JSON of another kind, such as a list, is refused because the edits look up and insert
  // members by name.
  if (!parsed->is_object()) return base::err("顶层不是 JSON 对象");
  return std::move(*parsed);
}

std::string serialize_config(const Json& document) { return base::json::pretty(document) + "\n"; }

std::string hook_command(const std::filesystem::path& home, HookKind kind) {
  return shell_safe(text::display(hook_script_path(home))) + " " + std::string(kind_name(kind));
}

// The type checks come before the first insertion, which is what leaves the document unchanged on
// failure. An existing hooks member that is null counts as a wrong type, not as missing.
base::Result<bool> add_tamblor_hook(Json& document, HookKind kind, const std::string& command) {
  if (Json* groups = prompt_groups(document); groups != nullptr && any_group_hooked(*groups)) return false;
  auto hooks = document.find("hooks");
  if (hooks != document.end() && !hooks->is_object()) return base::err("配置里的 hooks 不是对象");
  if (hooks != document.end()) {
    auto groups = hooks->find("UserPromptSubmit");
    if (groups != hooks->end() && !groups->is_array()) return base::err("配置里的 hooks.UserPromptSubmit 不是数组");
  }
  Json entry = Json::object();
  entry["type"] = "command";
  entry["command"] = command;
  entry["timeout"] = 10;
  if (kind != HookKind::codex) entry["async"] = true;
  Json group = Json::object();
  group["hooks"] = Json::array({std::move(entry)});
  Json& hooks_object = document["hooks"];  // appended at the end when missing
  // The [] operator inserts null for a missing member. An existing null was refused above, so null
  // here means the member was created just now.
  if (hooks_object.is_null()) hooks_object = Json::object();
  Json& groups = hooks_object["UserPromptSubmit"];
  if (groups.is_null()) groups = Json::array();
  groups.push_back(std::move(group));
  return true;
}

bool group_has_tamblor_hook(const Json& value) {
  if (!value.is_object()) return false;
  auto hooks = value.find("hooks");
  if (hooks == value.end() || !hooks->is_array()) return false;
  for (const auto& entry : *hooks) {
    if (is_our_entry(entry)) return true;
  }
  return false;
}

bool config_has_tamblor_hook(const std::optional<std::string>& text) {
  auto document = parse_config(text);
  // Unparsable text answers false, just like a file without the hook; a caller that must tell them
  // apart needs parse_config.
  if (!document.ok()) return false;
  Json* groups = prompt_groups(*document);
  return groups != nullptr && any_group_hooked(*groups);
}

// Rebuilds the group list by moving elements across and notes where each entry lands. With the
// groups [ours, X], [ours], [Y] the moves are (0,0) removed, (0,1) to (0,0), (1,0) removed and
// (2,0) to (1,0).
std::optional<std::vector<HookEntryMove>> strip_hook_entries(Json& document) {
  Json* groups = prompt_groups(document);
  // This exit must stay ahead of the loop, which moves elements out of the document.
  if (groups == nullptr || !any_group_hooked(*groups)) return std::nullopt;
  Json kept_groups = Json::array();
  std::vector<HookEntryMove> moves;
  std::uint64_t g = 0;
  for (auto& element : *groups) {
    auto hooks = element.is_object() ? element.find("hooks") : element.end();
    if (!element.is_object() || hooks == element.end() || !hooks->is_array()) {
      kept_groups.push_back(std::move(element));
      ++g;
      continue;
    }
    Json kept_entries = Json::array();
    std::vector<std::optional<std::uint64_t>> new_index;
    bool removed_any = false;
    for (auto& entry : *hooks) {
      if (is_our_entry(entry)) {
        new_index.emplace_back();
        removed_any = true;
      } else {
        new_index.emplace_back(kept_entries.size());
        kept_entries.push_back(std::move(entry));
      }
    }
    // Only a group emptied by this call is dropped; one that had no entries to begin with stays.
    const bool group_kept = !(removed_any && kept_entries.empty());
    // The group's index in the new list, read before the group is pushed onto it.
    const std::uint64_t g2 = kept_groups.size();
    for (std::uint64_t i = 0; i < new_index.size(); ++i) {
      std::optional<std::pair<std::uint64_t, std::uint64_t>> position;
      if (group_kept && new_index[i]) position = std::pair{g2, *new_index[i]};
      // Entries that stay where they were are not reported.
      if (position && *position == std::pair{g, i}) continue;
      moves.push_back({g, i, position});
    }
    if (group_kept) {
      *hooks = std::move(kept_entries);
      kept_groups.push_back(std::move(element));
    }
    ++g;
  }
  Json& hooks_object = document["hooks"];
  if (kept_groups.empty()) {
    hooks_object.erase("UserPromptSubmit");
    if (hooks_object.empty()) document.erase("hooks");
  } else {
    hooks_object["UserPromptSubmit"] = std::move(kept_groups);
  }
  return moves;
}

}  // namespace ai_handoff

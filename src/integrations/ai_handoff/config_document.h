// The AI tools' JSON configuration documents: parsing, writing back in the file's own
// member order, adding our prompt hook under hooks.UserPromptSubmit and taking it out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "integrations/ai_handoff/frame.h"

namespace ai_handoff {

using Json = nlohmann::ordered_json;

// An absent, empty or blank text is an empty object.
base::Result<Json> parse_config(const std::optional<std::string>& text);

// Two-space indentation, members in their order, a final line feed.
std::string serialize_config(const Json& document);

// The script path (quoted for the shell when it needs it), a blank and the kind's name.
std::string hook_command(const std::filesystem::path& home, HookKind kind);

// Appends one group with our entry unless some group already holds an entry of ours.
// Answers whether the document changed; a failure leaves it unchanged.
base::Result<bool> add_tamblor_hook(Json& document, HookKind kind, const std::string& command);

bool group_has_tamblor_hook(const Json& value);
bool config_has_tamblor_hook(const std::optional<std::string>& text);

// One entry of UserPromptSubmit whose position changed.
struct HookEntryMove {
  std::uint64_t group = 0;
  std::uint64_t index = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> new_position;  // absent: removed

  bool operator==(const HookEntryMove&) const = default;
};

// Removes our entries (and groups left empty by that, and members left empty), answering
// the moves; absent, with the document unchanged, when it holds no entry of ours.
std::optional<std::vector<HookEntryMove>> strip_hook_entries(Json& document);

}  // namespace ai_handoff

// Codex keeps a trust section per hook entry in .codex/config.toml, keyed by the entry's
// position in .codex/hooks.json. When entries are removed or move, those sections are
// dropped or renamed by editing the text line by line: the user's file is never
// re-serialised, and every byte outside the touched sections stays as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integrations/ai_handoff/config_document.h"

namespace ai_handoff {

struct TrustHeaderPair {
  std::string old_header;
  std::optional<std::string> new_header;  // absent: the section is dropped
};

// [hooks.state."<path>:user_prompt_submit:<group>:<index>"], the key as a TOML basic string.
std::string codex_trust_header(std::string_view hooks_json_path, std::uint64_t group, std::uint64_t index);

std::vector<TrustHeaderPair> trust_header_pairs(std::string_view hooks_json_path,
                                                const std::vector<HookEntryMove>& moves);

// The new text, or absent when no line matched an old header.
std::optional<std::string> rewrite_codex_trust_sections(std::string_view text,
                                                        const std::vector<TrustHeaderPair>& pairs);

}  // namespace ai_handoff

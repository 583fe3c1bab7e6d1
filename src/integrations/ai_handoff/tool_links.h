// The links of the AI tools that the settings page may open.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace ai_handoff {

inline constexpr std::array<std::string_view, 4> TOOL_LINK_PREFIXES = {"claude://", "claude-cli://", "codex://",
                                                                       "workbuddy://"};

// The longest link that can be opened: the opener hands it to its program as one argument,
// and the system takes none longer than 32 pages with its final NUL (MAX_ARG_STRLEN).
inline constexpr std::size_t MAX_TOOL_LINK = 32 * 4096 - 1;

// The link's prefix when the text is an acceptable tool link (no white space or control
// character, one of the four prefixes in lower case, a URL whose scheme matches it);
// else the refusal text.
base::Result<std::string_view> tool_link_prefix(std::string_view link);

}  // namespace ai_handoff

#include "integrations/ai_handoff/tool_links.h"

#include <string>

#include "base/url.h"
#include "integrations/ai_handoff/text.h"

namespace ai_handoff {

base::Result<std::string_view> tool_link_prefix(std::string_view link) {
  constexpr const char* REFUSED = "只能打开 Claude、Claude Code、Codex、WorkBuddy 的链接";
  // Refused before it is walked (the command runs on the main thread): the opener could never
  // hand the tool a longer one.
  if (link.size() > MAX_TOOL_LINK) return base::err(REFUSED);
  if (!text::is_valid_utf8(link)) return base::err(REFUSED);
  bool clean = true;
  text::for_each_scalar(link, [&](char32_t c) {
    if (text::is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) clean = false;
  });
  if (!clean) return base::err(REFUSED);
  std::string_view prefix;
  for (auto p : TOOL_LINK_PREFIXES) {
    if (link.substr(0, p.size()) == p) prefix = p;
  }
  if (prefix.empty()) return base::err(REFUSED);
  auto url = base::Url::parse(link);
  if (!url.ok() || std::string(url->scheme()) + "://" != prefix) return base::err(REFUSED);
  return prefix;
}

}  // namespace ai_handoff

/*
 * Builds the section headers that belong to hook entries and edits a configuration text so that
 * its sections follow entries that moved or went away. trust_header_pairs turns each move into an
 * old and a new header through codex_trust_header, and rewrite_codex_trust_sections looks for the
 * old ones line by line. Matching is by exact text, so a header must be built with the same path
 * spelling and escaping as the one in the file.
 */
#include "integrations/ai_handoff/codex_trust.h"

#include <cstdio>

#include "integrations/ai_handoff/text.h"

namespace ai_handoff {

std::string codex_trust_header(std::string_view hooks_json_path, std::uint64_t group, std::uint64_t index) {
  const std::string key =
      std::string(hooks_json_path) + ":user_prompt_submit:" + std::to_string(group) + ":" + std::to_string(index);
  std::string quoted = "\"";
  std::size_t pos = 0;
  while (pos < key.size()) {
    std::size_t start = pos;
    // next_scalar moves pos past the character it returns, which is what ends this loop. A path
    // /a"b with group 0 and index 2 gives [hooks.state."/a\"b:user_prompt_submit:0:2"].
    char32_t c = text::next_scalar(key, pos);
    if (c == '"') {
      quoted += "\\\"";
    } else if (c == '\\') {
      quoted += "\\\\";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c));
      quoted += buffer;
    } else {
      // Copies the source bytes from start to pos, so a character of several bytes stays whole.
      quoted.append(key, start, pos - start);
    }
  }
  quoted += "\"";
  return "[hooks.state." + quoted + "]";
}

std::vector<TrustHeaderPair> trust_header_pairs(std::string_view hooks_json_path,
                                                const std::vector<HookEntryMove>& moves) {
  std::vector<TrustHeaderPair> pairs;
  pairs.reserve(moves.size());
  for (const auto& move : moves) {
    TrustHeaderPair pair{codex_trust_header(hooks_json_path, move.group, move.index), std::nullopt};
    if (move.new_position) {
      pair.new_header = codex_trust_header(hooks_json_path, move.new_position->first, move.new_position->second);
    }
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

std::optional<std::string> rewrite_codex_trust_sections(std::string_view text,
                                                        const std::vector<TrustHeaderPair>& pairs) {
  std::string out;
  out.reserve(text.size());
  bool skipping = false;
  bool changed = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // end lies past the line break, so each line carries its own; a last line without one runs to
    // the end of the text.
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    std::string_view trimmed = text::trim(line);
    if (!trimmed.empty() && trimmed.front() == '[') {
      const TrustHeaderPair* match = nullptr;
      for (const auto& pair : pairs) {
        // Each line is compared with old headers only and rewritten at most once. With moves 1 to
        // 0 and 2 to 1, the section renamed from 2 to 1 is not renamed again to 0.
        if (pair.old_header == trimmed) {
          match = &pair;
          break;
        }
      }
      if (match != nullptr && !match->new_header) {
        // Drops the header and the lines after it until a line starting with '[' is reached, which
        // is then judged on its own.
        skipping = true;
        changed = true;
        continue;
      }
      skipping = false;
      if (match != nullptr) {
        // The trimmed text is a sub-view of the line: replace it where it stands, so the
        // indentation and the line end stay.
        std::size_t at = static_cast<std::size_t>(trimmed.data() - line.data());
        out.append(line.substr(0, at));
        out.append(*match->new_header);
        out.append(line.substr(at + trimmed.size()));
        changed = true;
        continue;
      }
      out.append(line);
      continue;
    }
    if (skipping) continue;
    out.append(line);
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace ai_handoff

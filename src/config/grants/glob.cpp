/*
 * Splits a pattern at each "*" into literal pieces and matches text by finding those pieces in
 * order. parse gives "a*b" the pieces "a" and "b", and "*" two empty ones; from_pieces stores them
 * in shared, constant form. There is always at least one piece, which matches relies on when it
 * takes the first and last.
 */
#include "config/grants/glob.h"

namespace config {

base::Result<Glob> Glob::parse(std::string_view text) {
  std::vector<std::string> pieces(1);
  for (char c : text) {
    if (c == '?' || c == '[' || c == ']') {
      return base::err("glob " + std::string(text) + ": unsupported character '" + c + "'");
    }
    if (c == '*') {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  return from_pieces(std::move(pieces), std::string(text));
}

Glob Glob::from_pieces(std::vector<std::string> pieces, std::string text) {
  Glob g;
  if (pieces.empty()) pieces.emplace_back();
  g.parts_ = std::make_shared<const Parts>(Parts{std::move(pieces), std::move(text)});
  return g;
}

bool Glob::matches_everything() const {
  const auto& pieces = parts_->pieces;
  return pieces.size() == 2 && pieces[0].empty() && pieces[1].empty();
}

bool Glob::matches(std::string_view text) const {
  const auto& pieces = parts_->pieces;
  if (pieces.size() == 1) return text == pieces[0];
  const std::string& head = pieces.front();
  const std::string& tail = pieces.back();
  // Keeps head and tail from overlapping: "ab*ba" must not match "aba", whose 3 characters are
  // fewer than the 4 needed.
  if (text.size() < head.size() + tail.size()) return false;
  if (text.substr(0, head.size()) != head) return false;
  if (text.substr(text.size() - tail.size()) != tail) return false;
  // Between the fixed head and tail each middle piece is taken at its leftmost place:
  // with only "*" as a wildcard the leftmost choice never loses a match.
  std::string_view rest = text.substr(head.size(), text.size() - head.size() - tail.size());
  // For "a*b*c" and "axbyc" the rest is "xby"; "b" is found at 1, leaving "y" to the last
  // wildcard.
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    size_t at = rest.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + pieces[i].size());
  }
  return true;
}

}  // namespace config

// Whole-text wildcard patterns: "*" stands for any run of characters (the empty run and
// "/" included); everything else matches itself, case-sensitively. Window labels, web-view
// labels and the opener's URL scope records are matched with them, and the URL patterns
// use the same engine for each of their components.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace config {

class Glob {
 public:
  // Builds a glob from its text. "?", "[" and "]" are refused: they are glob syntax we do
  // not implement, and taking them literally would let a pattern match other labels than
  // its author meant.
  static base::Result<Glob> parse(std::string_view text);

  // A glob made of literal pieces with one wildcard between each two: {"a", "b"} is "a*b".
  // The pieces are taken literally whatever they hold.
  static Glob from_pieces(std::vector<std::string> pieces, std::string text);

  bool matches(std::string_view text) const;
  // The text the glob was made from.
  const std::string& text() const { return parts_->text; }
  // True when the glob is a single "*" (matches everything).
  bool matches_everything() const;

 private:
  struct Parts {
    std::vector<std::string> pieces;  // literal runs; a wildcard stands between each two
    std::string text;
  };
  Glob() = default;
  // Shared, never changed: the grants copy every entry into the list of each command they
  // allow, and a copy of a glob is then a count, not its strings.
  std::shared_ptr<const Parts> parts_;
};

}  // namespace config

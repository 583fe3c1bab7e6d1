// Semantic versions (SemVer 2.0): MAJOR.MINOR.PATCH[-PRE][+BUILD].
// Order: major, minor, patch; then a pre-release ranks below its release and pre-release
// identifiers compare as SemVer says (numeric below alphanumeric, numbers by value, text
// in ASCII order, a shorter list below a longer one it starts); then build metadata, where
// none ranks below some and identifiers compare by the same rules.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  // Strict: no leading "v", no leading zeros in numbers or numeric pre-release
  // identifiers, no empty identifiers.
  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace base

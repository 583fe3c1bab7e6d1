/*
 * Reads version text by cutting it from the right, build list first, then pre-release list, until
 * three plain numbers remain, and refuses the whole text at the first bad piece. Identifiers stay
 * text, so writing a parsed version gives back the same characters. Comparison walks the fields in
 * order of weight and reads identifiers as numbers only there, without converting them, so their
 * length has no limit.
 */
#include "base/semver.h"

#include <algorithm>

namespace base {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  out = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently: after
    // 1844674407370955161 a 5 still fits (UINT64_MAX), a 6 is refused.
    if (out > (UINT64_MAX - d) / 10) return false;
    out = out * 10 + d;
  }
  return true;
}

// Keeps empty pieces, and empty input gives one empty piece: that is how "1.0.0-" and "1..0" come
// to be refused.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? p : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // By value; numbers of build metadata may carry leading zeros.
    auto strip = [](const std::string& s) {
      auto p = s.find_first_not_of('0');
      return p == std::string::npos ? std::string_view() : std::string_view(s).substr(p);
    };
    auto sa = strip(a), sb = strip(b);
    // Without leading zeros the longer number is the larger: "10" is above "9", though text order
    // says otherwise.
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    if (auto c = sa.compare(sb); c != 0) return c <=> 0;
    // Equal values still differ by their zeros ("1" below "01"), so only identical identifiers
    // compare equal.
    return a.size() <=> b.size();
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_list(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  return a.size() <=> b.size();
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  auto bad = [&] { return err("invalid semantic version: " + std::string(text)); };
  SemVer v;
  std::string_view core = text;
  // The plus goes first because build identifiers may hold dashes: in "1.0.0+a-b" the dash must
  // not start a pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = split(core.substr(plus + 1), '.');
    for (const auto& id : v.build)
      if (!identifier_chars(id)) return bad();
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = split(core.substr(dash + 1), '.');
    for (const auto& id : v.pre)
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return bad();
    core = core.substr(0, dash);
  }
  auto nums = split(core, '.');
  if (nums.size() != 3 || !parse_number(nums[0], v.major) || !parse_number(nums[1], v.minor) ||
      !parse_number(nums[2], v.patch))
    return bad();
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i ? "." : "-") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i ? "." : "+") + build[i];
  return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // compare_list ranks an empty list lowest, which would put 1.0.0 below 1.0.0-rc, so this case is
  // decided beforehand. For build metadata that order is the wanted one.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_list(a.pre, b.pre); c != 0) return c;
  return compare_list(a.build, b.build);
}

}  // namespace base

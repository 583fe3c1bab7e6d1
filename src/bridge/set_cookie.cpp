/*
 * Reads one Set-Cookie header value into a CookieRecord. parse_set_cookie cuts the value at its
 * semicolons, takes the first piece as name and value and the rest as attributes, and hands an
 * Expires text to parse_cookie_date, which returns Unix seconds. Only a missing "=" or an empty
 * name rejects the cookie; an attribute that is unknown or unreadable is passed over and leaves
 * the record as it was.
 */
#include "bridge/set_cookie.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <string>

namespace desktop_cookies {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 6265 5.1.1 delimiters.
bool is_delimiter(unsigned char c) {
  // The colon (0x3A) is left out on purpose of the ranges, which keeps "08:49:37" together as one
  // token.
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT, then anything that is not a digit.
bool parse_time(std::string_view t, int& h, int& m, int& s) {
  int parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int p = 0; p < 3; ++p) {
    std::size_t start = i;
    while (i < t.size() && is_digit(t[i]) && i - start < 2) parts[p] = parts[p] * 10 + (t[i++] - '0');
    if (i == start) return false;
    if (p < 2) {
      if (i >= t.size() || t[i] != ':') return false;
      ++i;
    }
  }
  // Each part takes two digits at most, so "12:34:567" stops before the 7 and fails here, while
  // "12:34:56x" passes. The outputs are written only on success.
  if (i < t.size() && is_digit(t[i])) return false;
  h = parts[0];
  m = parts[1];
  s = parts[2];
  return true;
}

// 1*N DIGIT, then anything that is not a digit.
bool parse_digits(std::string_view t, std::size_t min, std::size_t max, int& out) {
  // Reading stops at `max` digits and a further digit is a failure: with a maximum of 2, "1994" is
  // no day, while "12th" gives 12.
  std::size_t i = 0;
  int v = 0;
  while (i < t.size() && is_digit(t[i]) && i < max) v = v * 10 + (t[i++] - '0');
  if (i < min) return false;
  if (i < t.size() && is_digit(t[i])) return false;
  out = v;
  return true;
}

}  // namespace

// Each token fills the first field still open that it fits, tried as time, day, month, then year.
// "Sun, 06 Nov 1994 08:49:37 GMT" gives day 6, month 11, year 1994 and the time, hence 784111777;
// "Sun" and "GMT" fit nothing. No zone is applied: the time counts as UTC.
std::optional<std::int64_t> parse_cookie_date(std::string_view text) {
  static constexpr std::array<std::string_view, 12> MONTHS = {"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
  bool found_time = false, found_day = false, found_month = false, found_year = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;
    int h, m, s, v;
    if (!found_time && parse_time(token, h, m, s)) {
      found_time = true;
      hour = h, minute = m, second = s;
    } else if (!found_day && parse_digits(token, 1, 2, v)) {
      found_day = true;
      day = v;
    } else if (!found_month && token.size() >= 3) {
      std::string prefix(token.substr(0, 3));
      for (auto& c : prefix)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      for (std::size_t mi = 0; mi < MONTHS.size(); ++mi)
        if (prefix == MONTHS[mi]) {
          found_month = true;
          month = static_cast<int>(mi) + 1;
        }
      // A year standing before the month, as in "06 1994 Nov", lands in this branch because it has
      // three or more characters, so the year has to be tried here too.
      if (!found_month && !found_year && parse_digits(token, 2, 4, v)) {
        found_year = true;
        year = v;
      }
    } else if (!found_year && parse_digits(token, 2, 4, v)) {
      found_year = true;
      year = v;
    }
  }
  // Two-digit years: 94 becomes 1994, 69 becomes 2069.
  if (found_year && year >= 70 && year <= 99) year += 1900;
  if (found_year && year >= 0 && year <= 69) year += 2000;
  if (!found_time || !found_day || !found_month || !found_year) return std::nullopt;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month does not have, such as 30 February, which the range test above lets
  // through.
  if (!ymd.ok()) return std::nullopt;
  const auto days = sys_days(ymd).time_since_epoch().count();
  // 2 January 1970, 00:00:01 gives 1 * 86400 + 1 = 86401; dates before 1970 come out negative.
  return static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<CookieRecord> parse_set_cookie(std::string_view value) {
  std::size_t semi = value.find(';');
  std::string_view pair = value.substr(0, semi);
  // Only the first "=" splits, so "a=b=c" has the value "b=c". An empty value is accepted.
  std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  CookieRecord r;
  r.name = std::string(trim(pair.substr(0, eq)));
  r.value = std::string(trim(pair.substr(eq + 1)));
  if (r.name.empty()) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  // Attributes are applied in order, so a later usable one overwrites an earlier one of the same
  // name, while an empty Domain or Path changes nothing.
  while (!rest.empty()) {
    std::size_t next = rest.find(';');
    std::string_view attr = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    std::size_t aeq = attr.find('=');
    std::string_view name = trim(attr.substr(0, aeq));
    std::string_view val = aeq == std::string_view::npos ? std::string_view() : trim(attr.substr(aeq + 1));
    if (iequals(name, "domain")) {
      if (!val.empty()) r.domain = std::string(val);
    } else if (iequals(name, "path")) {
      if (!val.empty()) r.path = std::string(val);
    } else if (iequals(name, "expires")) {
      // Expires and Max-Age go into separate fields; no precedence between them is settled here.
      if (auto t = parse_cookie_date(val)) {
        r.expiry = ExpiryKind::at;
        r.expires_unix = *t;
      }
    } else if (iequals(name, "max-age")) {
      std::string_view digits = val;
      bool negative = !digits.empty() && digits.front() == '-';
      // The sign is taken off first so that the digits are read as a positive number. A lone "-"
      // or a "+5" fails the digit test and is ignored.
      if (negative) digits.remove_prefix(1);
      if (!digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit)) {
        std::int64_t n = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // from_chars leaves `n` unchanged on overflow, so the largest value is set by hand. Its
        // negation still fits in 64 bits, so a huge negative age is clamped as well.
        if (ec == std::errc::result_out_of_range) n = std::numeric_limits<std::int64_t>::max();
        r.max_age = negative ? -n : n;
      }
    } else if (iequals(name, "secure")) {
      r.secure = true;
    } else if (iequals(name, "httponly")) {
      r.http_only = true;
    } else if (iequals(name, "samesite")) {
      if (iequals(val, "strict"))
        r.same_site = SameSite::Strict;
      else if (iequals(val, "lax"))
        r.same_site = SameSite::Lax;
      else if (iequals(val, "none"))
        r.same_site = SameSite::None;
    }
  }
  return r;
}

}  // namespace desktop_cookies

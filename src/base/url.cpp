/*
 * Parses URLs into normalised parts and writes them back, along with the percent-encoding, UTF-8
 * repair, form-encoding and host rules this needs. Url::parse cleans the input and runs UrlParser,
 * a state machine that reads one byte at a time, fills a Url and falls back on an optional base
 * for what the input leaves out. Host text goes through parse_host, which picks IPv6, opaque host,
 * IPv4 or domain. Components are encoded as they are stored, so the Url methods that build text
 * join strings without encoding again. A failure at any step ends the parse with an error.
 */
#include "base/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace base {

// ---- small helpers ----

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Folds ASCII letters only and ignores the locale, so bytes of multi-byte characters pass
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Tells whether a byte must be written as %XX in a given part of a URL. Several sets build on a
// smaller one: component includes userinfo, which includes path, which includes query. '%' is only
// in component and form, so the sets the parser uses leave existing escapes alone: "a%20b" in a
// path is not encoded twice.
bool in_set(unsigned char c, PercentEncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;  // C0 controls and everything past '~'
  switch (set) {
    case PercentEncodeSet::c0_control: return false;
    case PercentEncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case PercentEncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case PercentEncodeSet::special_query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case PercentEncodeSet::path:
      return in_set(c, PercentEncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case PercentEncodeSet::userinfo:
      return in_set(c, PercentEncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
    case PercentEncodeSet::component:
      return in_set(c, PercentEncodeSet::userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case PercentEncodeSet::form:
      return in_set(c, PercentEncodeSet::component) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  return true;
}

// Appends one byte, encoded if the set asks for it. Multi-byte characters are encoded byte by
// byte, giving one %XX per byte.
void append_encoded(std::string& out, unsigned char c, PercentEncodeSet set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  if (set == PercentEncodeSet::form && c == ' ') {
    out += '+';
  } else if (in_set(c, set)) {
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

// Membership changes parsing: for these schemes a backslash counts as a slash, and the host is
// read as a domain or IP address rather than kept opaque.
constexpr std::string_view kSpecial[] = {"ftp", "file", "http", "https", "ws", "wss"};

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Domains are checked after percent-decoding, so a '%' still present is a literal one and is
// refused. Opaque hosts keep their escapes and use forbidden_host, which allows it.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f; }

Err<std::string> fail(std::string_view why) { return err("invalid URL: " + std::string(why)); }

// ---- IPv4 ----

// An IPv4 part: decimal, 0x-hex or 0-octal. Values beyond 2^32 saturate (they fail later).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" reads as zero. A bare "0" never gets here empty, because the octal branch needs
  // two characters.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    // The cap keeps the next multiplication within 64 bits however long the text is, and it stays
    // above every limit parse_ipv4 tests, so a capped value is still refused.
    if (v > (1ull << 40)) v = 1ull << 40;
  }
  return v;
}

// Always returns at least one part, which lets callers use back() unchecked: "" gives one empty
// part, and "a." gives "a" and an empty one.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("IPv4 address with too many parts");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("IPv4 address part out of range");
  // The last part fills all the bytes the others leave. For "127.1" there are two numbers, so the
  // last may be up to 2^24 - 1, and the sum is 1 + (127 << 24), which prints as 127.0.0.1.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return fail("IPv4 address out of range");
  std::uint64_t addr = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) addr += numbers[i] << (8 * (3 - i));
  return std::to_string((addr >> 24) & 255) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

// ---- IPv6 ----

Result<std::string> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t i = 0;
  const std::size_t n = s.size();
  // Returns -1 past the end, which matches no byte, so the tests below need no bounds check.
  auto at = [&](std::size_t k) -> int { return k < n ? static_cast<unsigned char>(s[k]) : -1; };
  const auto bad = fail("invalid IPv6 address");
  // A leading colon must be doubled. The "::" itself takes up one zero piece, so later pieces are
  // stored from the index after it.
  if (at(i) == ':') {
    if (at(i + 1) != ':') return bad;
    i += 2;
    compress = ++piece;
  }
  while (at(i) != -1) {
    if (piece == 8) return bad;
    if (at(i) == ':') {
      if (compress != -1) return bad;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(i) != -1 && is_hex(static_cast<char>(at(i)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(i))));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0) return bad;
      // The digits just read as hex were the start of a dotted IPv4 tail, so the cursor goes back
      // to read them as decimal. The tail fills two pieces, so it can start at piece 6 at the
      // latest.
      i -= static_cast<std::size_t>(length);
      if (piece > 6) return bad;
      int seen = 0;
      while (at(i) != -1) {
        int part = -1;
        if (seen > 0) {
          if (at(i) == '.' && seen < 4)
            ++i;
          else
            return bad;
        }
        if (at(i) == -1 || !is_digit(static_cast<char>(at(i)))) return bad;
        while (at(i) != -1 && is_digit(static_cast<char>(at(i)))) {
          int d = at(i) - '0';
          if (part == -1)
            part = d;
          else if (part == 0)
            return bad;
          else
            part = part * 10 + d;
          if (part > 255) return bad;
          ++i;
        }
        // Two decimal bytes share a piece: 192 then 168 gives 192 * 256 + 168 = 0xc0a8. piece
        // moves on after the second and fourth.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad;
      break;
    } else if (at(i) == ':') {
      ++i;
      if (at(i) == -1) return bad;
    } else if (at(i) != -1) {
      return bad;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Pieces written after "::" move to the end, leaving zeros in the gap. For "::1", compress is
    // 1 and piece is 2, so one swap puts a[1] into a[7].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (a[k] != 0) {
      ++k;
      continue;
    }
    int e = k;
    while (e < 8 && a[e] == 0) ++e;
    if (e - k > best_len) {
      best = k;
      best_len = e - k;
    }
    k = e;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int k = 0; k < 8; ++k) {
    if (ignore0 && a[k] == 0) continue;
    ignore0 = false;
    if (k == best) {
      // A piece already printed has left its own colon, so only a run at the start needs both.
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[k]);
    out += buf;
    if (k != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- hosts ----

// UTS #46 as the URL Standard asks for it: non-transitional, CheckBidi and CheckJoiners
// on, UseSTD3ASCIIRules off. ICU has no switch for CheckHyphens or VerifyDnsLength, which
// the standard turns off, so their errors are set aside below. The object is immutable and
// safe to share between threads.
const UIDNA* uts46() {
  // Built on first use and kept for the life of the process. If ICU can't open it, null is kept as
  // well, and domain_to_ascii reports failure for each name that needs it.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The domain goes to ICU with its length: it may hold any byte, NUL included, and a NUL
// must reach the forbidden-code-point check rather than end the domain.
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // Plain ASCII names only need lower case and skip ICU. A label starting with "xn--" sends the
    // name to ICU after all, since its punycode has to be validated.
    bool punycode = false;
    for (auto label : split_dots(domain))
      if (label.size() >= 4 && iequals(label.substr(0, 4), "xn--")) punycode = true;
    if (!punycode) {
      std::string out = domain;
      for (auto& c : out) c = lower(c);
      if (out.empty()) return fail("empty host");
      return out;
    }
  }
  const UIDNA* idna = uts46();
  if (!idna) return fail("international domain names are not available");
  // ICU takes lengths as int32_t; this bound also leaves room for the buffer of twice the size
  // plus 16.
  if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return fail("host too long");
  std::string out(domain.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU returns the length it needs, so the second attempt uses exactly that size. A
    // second overflow counts as a failure below.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return fail(std::string("invalid international domain name (") + u_errorName(status) + ")");
    // ICU reports name errors in info.errors while status stays successful, so both have to be
    // checked.
    if ((info.errors & ~kIgnoredIdnaErrors) != 0) return fail("invalid international domain name");
    out.resize(static_cast<std::size_t>(n));
    if (out.empty()) return fail("empty host");
    return out;
  }
  return fail("invalid international domain name");
}

// Turns raw host text into its stored form. Brackets mean IPv6 whatever the scheme. An opaque host
// is only checked and encoded; otherwise the text is decoded, repaired, mapped to ASCII, checked
// and finally tried as IPv4. The check must follow decoding, or "a%2Fb" would bring a slash into
// the host.
Result<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here too, so the substr below has at least two characters to strip.
    if (input.back() != ']') return fail("unclosed IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    for (char c : input)
      if (forbidden_host(static_cast<unsigned char>(c))) return fail("forbidden host code point");
    return percent_encode(input, PercentEncodeSet::c0_control);
  }
  std::string domain = utf8_replace_invalid(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (char c : *ascii)
    if (forbidden_domain(static_cast<unsigned char>(c))) return fail("forbidden domain code point");
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool is_windows_drive_letter(std::string_view s, bool normalized_only = false) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// Whether `rest` starts with a drive letter followed by nothing or one of / \ ? #.
bool starts_with_drive_letter(std::string_view rest) {
  if (rest.size() < 2 || !is_windows_drive_letter(rest.substr(0, 2))) return false;
  if (rest.size() == 2) return true;
  char c = rest[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
// Escaped dots count as dots, so "%2e%2E" climbs a directory as ".." does.
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

// ---- public helpers ----

bool is_special_scheme(std::string_view scheme) {
  return std::find(std::begin(kSpecial), std::end(kSpecial), scheme) != std::end(kSpecial);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string percent_encode(std::string_view text, PercentEncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

// A '%' without two hex digits after it is kept as it is: "100%" and "%zz" come back unchanged.
// The result may hold any byte, so callers here pass it to utf8_replace_invalid.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Replaces each broken sequence with one replacement character and copies the rest. The bytes that
// match before the break are swallowed with it, but the byte that breaks it is read again: E2 82
// 41 gives one replacement character and then 'A'.
std::string utf8_replace_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    // lo and hi narrow the second byte only. They rule out overlong forms (after e0 and f0),
    // surrogates (after ed) and values past U+10FFFF (after f4).
    unsigned lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf)
      len = 2;
    else if (c == 0xe0)
      len = 3, lo = 0xa0;
    else if (c >= 0xe1 && c <= 0xec)
      len = 3;
    else if (c == 0xed)
      len = 3, hi = 0x9f;
    else if (c >= 0xee && c <= 0xef)
      len = 3;
    else if (c == 0xf0)
      len = 4, lo = 0x90;
    else if (c >= 0xf1 && c <= 0xf3)
      len = 4;
    else if (c == 0xf4)
      len = 4, hi = 0x8f;
    std::size_t k = 1;
    if (len) {
      for (; k < len && i + k < n; ++k) {
        auto d = static_cast<unsigned char>(s[i + k]);
        unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
        if (d < l || d > h) break;
      }
    }
    if (len && k == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      // A byte that can't start a sequence has len 0 and k 1, so the loop always moves on.
      i += std::max<std::size_t>(k, 1);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= input.size()) {
    auto amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    auto seq = input.substr(start, amp - start);
    start = amp + 1;
    // Empty pieces are skipped, and a piece without '=' is a name with an empty value: "a=1&&b"
    // gives ("a", "1") and ("b", "").
    if (seq.empty()) continue;
    auto eq = seq.find('=');
    std::string name(seq.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1));
    // '+' must become a space before decoding; afterwards a "%2B" would be turned into a space
    // too.
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    out.emplace_back(utf8_replace_invalid(percent_decode(name)), utf8_replace_invalid(percent_decode(value)));
  }
  return out;
}

std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += percent_encode(name, PercentEncodeSet::form);
    out += '=';
    out += percent_encode(value, PercentEncodeSet::form);
  }
  return out;
}

// ---- the parser ----

class UrlParser {
 public:
  // Each state names the part being read. A handler either consumes the byte at i or hands it to
  // the next state with --i, which the loop's ++i undoes.
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  static Result<Url> run(std::string_view raw, const Url* base) {
    // Leading and trailing C0 controls and spaces go, as do tabs and newlines anywhere.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string input;
    input.reserve(e - b);
    for (std::size_t k = b; k < e; ++k)
      if (raw[k] != '\t' && raw[k] != '\n' && raw[k] != '\r') input += raw[k];
    input = utf8_replace_invalid(input);
    UrlParser p(input, base);
    return p.parse();
  }

 private:
  UrlParser(const std::string& input, const Url* base) : s_(input), base_(base) {}

  // Bytes come back as 0 to 255, so the end marker -1 can't be mistaken for 0xff.
  int at(std::ptrdiff_t k) const {
    return k >= 0 && static_cast<std::size_t>(k) < s_.size()
               ? static_cast<unsigned char>(s_[static_cast<std::size_t>(k)])
               : -1;
  }
  std::string_view rest_after(std::ptrdiff_t k) const {
    auto from = static_cast<std::size_t>(k + 1);
    return from <= s_.size() ? std::string_view(s_).substr(from) : std::string_view();
  }
  std::string_view rest_from(std::ptrdiff_t k) const {
    auto from = static_cast<std::size_t>(k);
    return from <= s_.size() ? std::string_view(s_).substr(from) : std::string_view();
  }

  bool special() const { return is_special_scheme(url_.scheme_); }

  // Drops the last segment, as ".." does. A file path made of just a drive letter stays, so
  // "/C:/.." can't climb above "C:".
  void shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_windows_drive_letter(path[0], true)) return;
    if (!path.empty()) path.pop_back();
  }

  Result<Url> parse() {
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const std::ptrdiff_t len = static_cast<std::ptrdiff_t>(s_.size());

    // Runs i one step past the last byte: there c is -1, which lets the current state close what
    // it has collected.
    for (std::ptrdiff_t i = 0; i <= len; ++i) {
      const int c = at(i);
      switch (state) {
        case State::scheme_start:
          if (c != -1 && is_alpha(static_cast<char>(c))) {
            buffer += lower(static_cast<char>(c));
            state = State::scheme;
          } else {
            state = State::no_scheme;
            --i;
          }
          break;

        case State::scheme:
          if (c != -1 &&
              (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
            buffer += lower(static_cast<char>(c));
          } else if (c == ':') {
            url_.scheme_ = buffer;
            buffer.clear();
            if (url_.scheme_ == "file") {
              state = State::file;
            } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
              // With the base's own special scheme, "https:x" is relative to it, not a URL of its
              // own.
              state = State::special_relative_or_authority;
            } else if (special()) {
              state = State::special_authority_slashes;
            } else if (at(i + 1) == '/') {
              state = State::path_or_authority;
              ++i;
            } else {
              url_.opaque_path_ = true;
              state = State::opaque_path;
            }
          } else {
            // No scheme after all, as in "foo/bar": read again from the start. The loop's ++i
            // turns -1 into 0.
            buffer.clear();
            state = State::no_scheme;
            i = -1;
          }
          break;

        case State::no_scheme:
          // An opaque base has no path segments to resolve against, so only a fragment can be
          // added to it.
          if (!base_ || (base_->opaque_path_ && c != '#')) return fail("missing scheme");
          if (base_->opaque_path_ && c == '#') {
            url_.scheme_ = base_->scheme_;
            url_.opaque_path_ = true;
            url_.opaque_ = base_->opaque_;
            url_.query_ = base_->query_;
            url_.fragment_ = "";
            state = State::fragment;
          } else if (base_->scheme_ != "file") {
            state = State::relative;
            --i;
          } else {
            state = State::file;
            --i;
          }
          break;

        case State::special_relative_or_authority:
          if (c == '/' && at(i + 1) == '/') {
            state = State::special_authority_ignore_slashes;
            ++i;
          } else {
            state = State::relative;
            --i;
          }
          break;

        case State::path_or_authority:
          if (c == '/') {
            state = State::authority;
          } else {
            state = State::path;
            --i;
          }
          break;

        case State::relative:
          // Must come first: special() below looks at url_.scheme_.
          url_.scheme_ = base_->scheme_;
          if (c == '/' || (special() && c == '\\')) {
            state = State::relative_slash;
          } else {
            // Starts as a copy of the base, without its fragment. An empty reference keeps just
            // that.
            url_.username_ = base_->username_;
            url_.password_ = base_->password_;
            url_.host_ = base_->host_;
            url_.port_ = base_->port_;
            url_.segments_ = base_->segments_;
            url_.query_ = base_->query_;
            if (c == '?') {
              url_.query_ = "";
              state = State::query;
            } else if (c == '#') {
              url_.fragment_ = "";
              state = State::fragment;
            } else if (c != -1) {
              // A new path drops the base's query and last segment: "d" against "/a/b?q" leaves
              // [a], and the path state then adds d for "/a/d".
              url_.query_.reset();
              shorten_path();
              state = State::path;
              --i;
            }
          }
          break;

        case State::relative_slash:
          if (special() && (c == '/' || c == '\\')) {
            state = State::special_authority_ignore_slashes;
          } else if (c == '/') {
            state = State::authority;
          } else {
            // One slash keeps the base's authority but not its path, which is why no segments are
            // copied.
            url_.username_ = base_->username_;
            url_.password_ = base_->password_;
            url_.host_ = base_->host_;
            url_.port_ = base_->port_;
            state = State::path;
            --i;
          }
          break;

        // Missing or extra slashes are forgiven here: one, two or three after the scheme reach the
        // same host.
        case State::special_authority_slashes:
          if (c == '/' && at(i + 1) == '/') {
            state = State::special_authority_ignore_slashes;
            ++i;
          } else {
            state = State::special_authority_ignore_slashes;
            --i;
          }
          break;

        case State::special_authority_ignore_slashes:
          if (c != '/' && c != '\\') {
            state = State::authority;
            --i;
          }
          break;

        case State::authority:
          if (c == '@') {
            // The last '@' ends the credentials, so an earlier one was part of them. For "a@b@c"
            // the second round gets "%40b", making the user name "a%40b" and leaving "c" as host.
            if (at_sign_seen) buffer = "%40" + buffer;
            at_sign_seen = true;
            for (char ch : buffer) {
              // Only the first ':' separates user name from password; later ones are encoded into
              // the password.
              if (ch == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url_.password_ : url_.username_, static_cast<unsigned char>(ch),
                             PercentEncodeSet::userinfo);
            }
            buffer.clear();
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return fail("missing host");
            // Goes back to the first byte after the last '@', or after the slashes if there was
            // none, and lets the host state read it again. The extra 1 cancels the loop's ++i.
            i -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::host;
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::host:
          // Colons inside brackets belong to an IPv6 address and don't start a port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return fail("missing host");
            auto host = parse_host(buffer, !special());
            if (!host) return err(std::move(host).error());
            url_.host_ = std::move(host).value();
            buffer.clear();
            state = State::port;
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            --i;
            if (special() && buffer.empty()) return fail("missing host");
            auto host = parse_host(buffer, !special());
            if (!host) return err(std::move(host).error());
            url_.host_ = std::move(host).value();
            buffer.clear();
            state = State::path_start;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;

        case State::port:
          if (c != -1 && is_digit(static_cast<char>(c))) {
            buffer += static_cast<char>(c);
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                // Tested per digit, so a long number can't overflow.
                if (port > 65535) return fail("port out of range");
              }
              // The scheme's default port is stored as none, so h:443 under https comes out the
              // same as plain h.
              if (default_port(url_.scheme_) == port)
                url_.port_.reset();
              else
                url_.port_ = static_cast<std::uint16_t>(port);
              buffer.clear();
            }
            state = State::path_start;
            --i;
          } else {
            return fail("invalid port");
          }
          break;

        case State::file:
          url_.scheme_ = "file";
          url_.host_ = "";
          if (c == '/' || c == '\\') {
            state = State::file_slash;
          } else if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.segments_ = base_->segments_;
            url_.query_ = base_->query_;
            if (c == '?') {
              url_.query_ = "";
              state = State::query;
            } else if (c == '#') {
              url_.fragment_ = "";
              state = State::fragment;
            } else if (c != -1) {
              url_.query_.reset();
              // A reference with its own drive letter replaces the base's path entirely.
              if (!starts_with_drive_letter(rest_from(i)))
                shorten_path();
              else
                url_.segments_.clear();
              state = State::path;
              --i;
            }
          } else {
            state = State::path;
            --i;
          }
          break;

        case State::file_slash:
          if (c == '/' || c == '\\') {
            state = State::file_host;
          } else {
            if (base_ && base_->scheme_ == "file") {
              url_.host_ = base_->host_;
              // A rooted path without a drive takes the base's: "/x" against "/C:/a" gives
              // "/C:/x".
              if (!starts_with_drive_letter(rest_from(i)) && !base_->segments_.empty() &&
                  is_windows_drive_letter(base_->segments_[0], true))
                url_.segments_.push_back(base_->segments_[0]);
            }
            state = State::path;
            --i;
          }
          break;

        case State::file_host:
          if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
            --i;
            if (is_windows_drive_letter(buffer)) {
              state = State::path;  // the buffer becomes the first path segment
            } else if (buffer.empty()) {
              url_.host_ = "";
              state = State::path_start;
            } else {
              auto host = parse_host(buffer, false);
              if (!host) return err(std::move(host).error());
              // localhost means this machine, the same as no host, so both are stored as an empty
              // one.
              url_.host_ = *host == "localhost" ? std::string() : std::move(host).value();
              buffer.clear();
              state = State::path_start;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::path_start:
          if (special()) {
            // Special URLs go through the path state even at the end of input, which adds an empty
            // segment, so a bare host gets the path "/".
            state = State::path;
            if (c != '/' && c != '\\') --i;
          } else if (c == '?') {
            url_.query_ = "";
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = "";
            state = State::fragment;
          } else if (c != -1) {
            state = State::path;
            if (c != '/') --i;
          }
          break;

        case State::path:
          if (c == -1 || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (special() && c == '\\');
            if (is_double_dot(buffer)) {
              shorten_path();
              // A dot segment at the end still leaves a trailing slash: "/a/b/.." gives [a, ""],
              // written "/a/".
              if (!slash) url_.segments_.emplace_back();
            } else if (is_single_dot(buffer)) {
              if (!slash) url_.segments_.emplace_back();
            } else {
              // '|' is not in the path set, so it is still raw here and "C|" becomes "C:".
              if (url_.scheme_ == "file" && url_.segments_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
              url_.segments_.push_back(buffer);
            }
            buffer.clear();
            if (c == '?') {
              url_.query_ = "";
              state = State::query;
            } else if (c == '#') {
              url_.fragment_ = "";
              state = State::fragment;
            }
          } else {
            // '%' passes through as it is, which is what lets the dot checks see "%2e".
            append_encoded(buffer, static_cast<unsigned char>(c), PercentEncodeSet::path);
          }
          break;

        case State::opaque_path:
          if (c == '?') {
            url_.query_ = "";
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = "";
            state = State::fragment;
          } else if (c == ' ' && (at(i + 1) == '?' || at(i + 1) == '#')) {
            // A space that would end the path once the query or fragment is gone is
            // encoded, so that the path never loses it.
            url_.opaque_ += "%20";
          } else if (c != -1) {
            append_encoded(url_.opaque_, static_cast<unsigned char>(c), PercentEncodeSet::c0_control);
          }
          break;

        case State::query:
          if (c == '#') {
            url_.fragment_ = "";
            state = State::fragment;
          } else if (c != -1) {
            // Each way into this state sets query_ to "" first, so it can be dereferenced; a bare
            // '?' leaves it empty but present.
            append_encoded(*url_.query_, static_cast<unsigned char>(c),
                           special() ? PercentEncodeSet::special_query : PercentEncodeSet::query);
          }
          break;

        case State::fragment:
          if (c != -1) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), PercentEncodeSet::fragment);
          break;
      }
    }
    return std::move(url_);
  }

  const std::string& s_;
  const Url* base_;
  Url url_;
};

Result<Url> Url::parse(std::string_view input, const Url* base) { return UrlParser::run(input, base); }

// ---- Url ----

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

// Each segment brings its own leading slash, so no segments gives "" and one empty segment gives
// "/".
std::string Url::path() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& seg : segments_) {
    out += '/';
    out += seg;
  }
  return out;
}

bool Url::is_opaque_origin() const { return origin() == "null"; }

std::string Url::origin() const {
  // A blob URL keeps another URL as its path and takes that one's origin, but only if it is http
  // or https.
  if (scheme_ == "blob") {
    auto inner = Url::parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host();
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  return "null";
}

// Like origin(), but gives schemes outside the special list their scheme, host and port too, where
// origin() would say "null".
std::string Url::host_origin() const {
  if (!is_special() && host_ && !host_->empty()) {
    std::string out = scheme_ + "://" + *host_;
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  return origin();
}

std::string Url::href_without_fragment() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Without a host, a path such as "//b" would be read back as host b; "/." in front prevents
    // that, and the parser drops it as a dot segment.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment_) out += "#" + *fragment_;
  return out;
}

}  // namespace base

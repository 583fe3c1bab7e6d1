#include "base/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <locale.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t effective_depth(const ParseOptions& options) {
  return options.max_depth == 0 || options.max_depth > MAX_DEPTH ? MAX_DEPTH : options.max_depth;
}

std::string syntax_error(std::size_t at, std::string_view what) {
  return "syntax error at byte " + std::to_string(at) + ": " + std::string(what);
}

// The same, the place named by its line and column in `text`.
std::string syntax_error_on_line(std::string_view text, std::size_t at, std::string_view what) {
  const std::string_view before = text.substr(0, at);
  const auto line = std::count(before.begin(), before.end(), '\n') + 1;
  const std::size_t line_start = before.rfind('\n') + 1;  // 0 on the first line
  return "syntax error at line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1) + ": " +
         std::string(what);
}

// A key quoted in a reason: only its start when it is long.
std::string quoted_key(std::string_view key) { return Json(clip(key)).dump(); }

// ---- strings, read a run of bytes at a time ----
//
// A text may hold one string of hundreds of megabytes, so no reader here spends a branch and a
// store on each of its characters: the bytes that need no decision are found sixteen at a
// time and copied as one run.

// The first of [p, end) that is one of `Cs`, or `end`.
template <char... Cs>
const char* first_of(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8(Cs)))), ...);
    if (const auto m = static_cast<unsigned>(_mm_movemask_epi8(hit))) return p + std::countr_zero(m);
  }
#endif
  for (; p != end; ++p)
    if (((*p == Cs) || ...)) return p;
  return end;
}

// The first of [p, end) that a string's reader has to look at: a quote, a backslash, a
// control character or a byte of a character of more than one byte.
const char* string_stop(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
    // The sign bits of the bytes themselves mark those of 0x80 and above.
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(marks, control), x)));
    if (m) return p + std::countr_zero(m);
  }
#endif
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}

// What a byte that begins a UTF-8 character allows: the character's length (0: the byte
// cannot begin one) and the range of its second byte, which rules out overlong forms,
// encoded surrogates and code points past U+10FFFF.
struct Lead {
  std::uint8_t length, low, high;
};

constexpr auto LEADS = [] {
  std::array<Lead, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = {0, 0x80, 0xBF};
  for (unsigned c = 0xC2; c <= 0xDF; ++c) t[c].length = 2;
  for (unsigned c = 0xE0; c <= 0xEF; ++c) t[c].length = 3;
  for (unsigned c = 0xF0; c <= 0xF4; ++c) t[c].length = 4;
  t[0xE0].low = 0xA0;
  t[0xED].high = 0x9F;
  t[0xF0].low = 0x90;
  t[0xF4].high = 0x8F;
  return t;
}();

// The length of the UTF-8 character at `p` (a byte of 0x80 or above), or 0 when it is
// ill-formed: a stray continuation byte, an overlong form, an encoded surrogate, a code point
// past U+10FFFF or a character cut short.
inline std::size_t utf8_length(const char* p, const char* end) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const Lead lead = LEADS[u[0]];
  if (lead.length == 0 || end - p < lead.length) return 0;
  if (u[1] < lead.low || u[1] > lead.high) return 0;
  if (lead.length >= 3 && (u[2] & 0xC0) != 0x80) return 0;
  if (lead.length == 4 && (u[3] & 0xC0) != 0x80) return 0;
  return lead.length;
}

// The end of the run of characters of more than one byte at `p` (where a byte below 0x80 or
// the end stands), or nullptr when one of them is ill-formed, `bad` then pointing at it. The
// usual characters take a branch of their own with a fixed length, so that the next one is
// found before this one's bytes are checked.
const char* multibyte_run(const char* p, const char* end, const char*& bad) {
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  do {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0xE1 && c <= 0xEF && c != 0xED && end - p >= 3 && continuation(p[1]) && continuation(p[2])) {
      p += 3;  // U+1000..U+CFFF, U+E000..U+FFFF: most of Chinese and Japanese
    } else if (c >= 0xC2 && c <= 0xDF && end - p >= 2 && continuation(p[1])) {
      p += 2;  // U+0080..U+07FF: the accented Latin letters, Greek, Cyrillic, ...
    } else if (const std::size_t n = utf8_length(p, end)) {
      p += n;
    } else {
      bad = p;
      return nullptr;
    }
  } while (p != end && static_cast<unsigned char>(*p) >= 0x80);
  return p;
}

std::size_t put_utf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// The four hex digits at `p` as a number, or -1.
int hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

struct Escape {
  std::size_t length = 0;  // in the text; 0 when the escape is malformed
  char32_t code = 0;
  const char* at = nullptr;  // a malformed one: where, and why
  const char* why = nullptr;
};

// The escape at `p` (a backslash with at least one byte after it). A \u escape of a high
// surrogate must be followed by one of a low surrogate, and a low one cannot stand alone.
Escape read_escape(const char* p, const char* end) {
  auto bad = [](const char* at, const char* why) { return Escape{0, 0, at, why}; };
  switch (p[1]) {
    case '"': return {2, '"'};
    case '\\': return {2, '\\'};
    case '/': return {2, '/'};
    case 'b': return {2, '\b'};
    case 'f': return {2, '\f'};
    case 'n': return {2, '\n'};
    case 'r': return {2, '\r'};
    case 't': return {2, '\t'};
    case 'u': break;
    case '\0': return bad(p + 1, "unexpected NUL byte");
    default: return bad(p, "invalid escape");
  }
  const int first = hex4(p + 2, end);
  if (first < 0) return bad(p, "\\u must be followed by four hex digits");
  if (first >= 0xDC00 && first <= 0xDFFF) return bad(p, "lone surrogate escape");
  if (first < 0xD800 || first > 0xDBFF) return {6, static_cast<char32_t>(first)};
  if (end - p < 8 || p[6] != '\\' || p[7] != 'u') return bad(p, "lone surrogate escape");
  const int second = hex4(p + 8, end);
  if (second < 0) return bad(p + 6, "\\u must be followed by four hex digits");
  if (second < 0xDC00 || second > 0xDFFF) return bad(p, "lone surrogate escape");
  return {12, static_cast<char32_t>(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00))};
}

// A string of a text: where its closing quote stands and whether it holds escapes, or where
// and why it is malformed.
struct StringSpan {
  std::size_t close = 0;
  bool escapes = false;
  std::size_t fault_at = 0;
  const char* fault = nullptr;
};

// Checks the string whose opening quote is at text[open]: its escapes, no control character
// in it, and well-formed UTF-8.
StringSpan scan_string(std::string_view text, std::size_t open) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  StringSpan s;
  auto fail = [&](const char* at, const char* why) {
    s.fault_at = static_cast<std::size_t>(at - begin);
    s.fault = why;
    return s;
  };
  for (const char* p = begin + open + 1;;) {
    p = string_stop(p, end);
    if (p == end) return fail(begin + open, "expected a closed string");
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      s.close = static_cast<std::size_t>(p - begin);
      return s;
    }
    if (c == '\\') {
      if (end - p < 2) return fail(begin + open, "expected a closed string");
      const Escape e = read_escape(p, end);
      if (!e.length) return fail(e.at, e.why);
      s.escapes = true;
      p += e.length;
    } else if (c < 0x20) {
      return fail(p, c == 0 ? "unexpected NUL byte" : "unescaped control character");
    } else {
      const char* bad = nullptr;
      p = multibyte_run(p, end, bad);
      if (!p) return fail(bad, "invalid UTF-8");
    }
  }
}

// The content of a string that scan_string() found well-formed: from `p` up to its closing
// quote `close`, each run between escapes copied whole.
void decode_string(const char* p, const char* close, std::string& out) {
  out.clear();
  // No escape is shorter than the character it stands for.
  out.reserve(static_cast<std::size_t>(close - p));
  for (;;) {
    const auto* slash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(close - p)));
    if (!slash) {
      out.append(p, close);
      return;
    }
    out.append(p, slash);
    const Escape e = read_escape(slash, close);
    char utf8[4];
    out.append(utf8, put_utf8(e.code, utf8));
    p = slash + e.length;
  }
}

// The content of the well-formed string `s` whose opening quote is at text[open].
void string_content(std::string_view text, std::size_t open, const StringSpan& s, std::string& out) {
  const char* const content = text.data() + open + 1;
  if (s.escapes)
    decode_string(content, text.data() + s.close, out);
  else
    out.assign(content, text.data() + s.close);
}

// The string at text[pos] == '"', checked as parse() checks it (and its content put in `out`
// when asked for); `pos` moves past it.
Status read_string(std::string_view text, std::size_t& pos, std::string* out) {
  const StringSpan s = scan_string(text, pos);
  if (s.fault) return err(syntax_error(s.fault_at, s.fault));
  if (out) string_content(text, pos, s, *out);
  pos = s.close + 1;
  return {};
}

// One pass for ArgsDocument::parse, which reads an object's members one at a time, so that a
// NUL byte anywhere and nesting past the limit are refused with the reasons parse() gives for
// the whole text. For valid JSON the brackets counted here are the text's own nesting; on
// invalid text the readers refuse anyway, so a refusal here only changes which reason is
// given.
std::optional<std::string> prescan(std::string_view text, std::size_t max_depth) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  auto nul = [&](const char* at) { return syntax_error(static_cast<std::size_t>(at - begin), "unexpected NUL byte"); };
  std::size_t depth = 0;
  for (const char* p = begin;; ++p) {
    p = first_of<'"', '[', ']', '{', '}', '\0'>(p, end);
    if (p == end) return std::nullopt;
    switch (*p) {
      case '"':
        // A string: its end and its escapes (a NUL after a backslash is a bad escape, which
        // the readers refuse).
        for (++p;; p += 2) {
          p = first_of<'"', '\\', '\0'>(p, end);
          if (p == end) return std::nullopt;  // not closed: the readers say so
          if (*p == '\0') return nul(p);
          if (*p == '"') break;
          if (end - p <= 2) return std::nullopt;
        }
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return "nesting deeper than " + std::to_string(max_depth) + " levels";
        break;
      case ']':
      case '}':
        if (depth != 0) --depth;
        break;
      default: return nul(p);
    }
  }
}

// ---- numbers ----

// The C locale, in which numbers are converted whatever locale the process has set.
locale_t c_locale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// The value of a well-formed number `token` (`integer`: without fraction or exponent), chosen
// as nlohmann's reader chooses it: a non-negative integer that fits in 64 bits is unsigned, a
// negative one that fits is signed, and any other number is a double; none when the double
// is not finite.
std::optional<Json> number_value(std::string_view token, bool integer) {
  const bool negative = token.front() == '-';
  if (integer && token.size() - negative <= 18) {
    std::uint64_t v = 0;
    for (char c : token.substr(negative)) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (negative) return Json(static_cast<Json::number_integer_t>(-static_cast<std::int64_t>(v)));
    return Json(static_cast<Json::number_unsigned_t>(v));
  }
  // The C functions want the token closed by a NUL.
  char small[64];
  std::string large;
  const char* s = small;
  if (token.size() < sizeof small) {
    std::memcpy(small, token.data(), token.size());
    small[token.size()] = '\0';
  } else {
    large.assign(token);
    s = large.c_str();
  }
  char* stop = nullptr;
  if (integer) {
    errno = 0;
    if (negative) {
      const long long v = std::strtoll(s, &stop, 10);
      if (errno == 0) return Json(static_cast<Json::number_integer_t>(v));
    } else {
      const unsigned long long v = std::strtoull(s, &stop, 10);
      if (errno == 0) return Json(static_cast<Json::number_unsigned_t>(v));
    }
  }
  const double d = strtod_l(s, &stop, c_locale());
  if (!std::isfinite(d)) return std::nullopt;
  return Json(d);
}

// ---- building the tree ----

// Builds the tree for the reader. An object keeps an index of its keys once it has more than
// a few, so that an object of many members takes linear time, and a member is added at the
// end of the object without a search.
class TreeBuilder {
 public:
  static constexpr bool builds = true;

  explicit TreeBuilder(bool refuse_duplicates) : refuse_duplicates_(refuse_duplicates) {}

  Json root;
  std::string error;

  bool wants_keys() const { return true; }
  void scalar(Json value) { *place() = std::move(value); }
  void string(std::string& s) { *place() = Json(std::move(s)); }
  void open_object() { open(Json::object()); }
  void open_array() { open(Json::array()); }
  void close_object() { open_.pop_back(); }
  void close_array() { open_.pop_back(); }

  bool key(std::string& k) {
    Open& top = open_.back();
    auto& members = static_cast<Json::object_t::Container&>(top.value->get_ref<Json::object_t&>());
    std::size_t found = NOT_FOUND;
    if (!top.index.empty()) {
      found = top.find(members, k);
    } else {
      for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].first == k) {
          found = i;
          break;
        }
    }
    if (found != NOT_FOUND) {
      if (refuse_duplicates_) {
        error = "duplicate key " + quoted_key(k);
        return false;
      }
      // As a map does: the key keeps its first place and takes its last value.
      member_ = &members[found].second;
      return true;
    }
    members.emplace_back(std::move(k), nullptr);
    if (!top.index.empty() || members.size() > SEARCHED_MEMBERS) top.add(members, members.size() - 1);
    member_ = &members.back().second;
    return true;
  }

 private:
  static constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);
  // Up to this many members an object is searched; from then on it is indexed.
  static constexpr std::size_t SEARCHED_MEMBERS = 16;

  using Members = Json::object_t::Container;

  // An open container; an object of more than SEARCHED_MEMBERS members also has an index of
  // its keys: a hash table of member positions (plus one, 0 is a free slot), at most half
  // full, so the keys are not stored twice.
  struct Open {
    Json* value;
    std::vector<std::size_t> index;

    static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

    std::size_t find(const Members& members, std::string_view key) const {
      const std::size_t mask = index.size() - 1;
      for (std::size_t slot = hash(key) & mask;; slot = (slot + 1) & mask) {
        if (index[slot] == 0) return NOT_FOUND;
        if (members[index[slot] - 1].first == key) return index[slot] - 1;
      }
    }

    // Indexes the member at `at` (and, when the table grows, every member before it).
    void add(const Members& members, std::size_t at) {
      if (2 * (at + 1) <= index.size()) {
        put(members, at);
        return;
      }
      index.assign(std::max<std::size_t>(64, std::bit_ceil(4 * (at + 1))), 0);
      for (std::size_t i = 0; i <= at; ++i) put(members, i);
    }

    void put(const Members& members, std::size_t at) {
      const std::size_t mask = index.size() - 1;
      std::size_t slot = hash(members[at].first) & mask;
      while (index[slot] != 0) slot = (slot + 1) & mask;
      index[slot] = at + 1;
    }
  };
  bool refuse_duplicates_;
  std::vector<Open> open_;
  Json* member_ = nullptr;  // the place of the member whose key was read last

  // Where the next value goes. A container's place stays put while it is filled: its
  // parent grows only after it is closed.
  Json* place() {
    if (open_.empty()) return &root;
    Json* top = open_.back().value;
    if (top->is_array()) {
      auto& items = top->get_ref<Json::array_t&>();
      items.emplace_back();
      return &items.back();
    }
    return member_;
  }
  void open(Json container) {
    Json* at = place();
    *at = std::move(container);
    open_.push_back(Open{at, {}});
  }
};

// Builds nothing: what check() reads with. Keys are kept only to refuse repeated ones.
class CheckSink {
 public:
  static constexpr bool builds = false;

  explicit CheckSink(bool refuse_duplicates) : refuse_duplicates_(refuse_duplicates) {}

  std::string error;

  bool wants_keys() const { return refuse_duplicates_; }
  void open_object() {
    if (refuse_duplicates_) keys_.emplace_back();
  }
  void close_object() {
    if (refuse_duplicates_) keys_.pop_back();
  }
  void open_array() {}
  void close_array() {}

  bool key(std::string& k) {
    if (!refuse_duplicates_) return true;
    auto [at, added] = keys_.back().insert(std::move(k));
    if (!added) error = "duplicate key " + quoted_key(*at);
    return added;
  }

 private:
  bool refuse_duplicates_;
  std::vector<std::unordered_set<std::string>> keys_;  // of each open object
};

bool scan_byte_array(std::string_view text, std::size_t& pos, std::vector<std::uint8_t>* out);

// One JSON text, read by the grammar into `Sink` (TreeBuilder or CheckSink): white space
// around one value, a byte order mark at the very start stepped over, no NUL byte anywhere
// and arrays and objects nested no deeper than the limit. The recursion is bounded by that
// limit.
template <class Sink>
class Reader {
 public:
  Reader(std::string_view text, const ParseOptions& options, Sink& sink)
      : t_(text), max_depth_(effective_depth(options)), lines_(options.lines_and_columns), sink_(sink) {}

  Status run() {
    if (t_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    ws();
    if (!value(0)) return err(std::move(error_));
    ws();
    if (pos_ != t_.size()) {
      syntax_fail("the end of the text");
      return err(std::move(error_));
    }
    return {};
  }

 private:
  std::string_view t_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  bool lines_;
  Sink& sink_;
  std::string error_;

  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }
  bool fail_at(std::size_t at, std::string_view what) {
    return fail(lines_ ? syntax_error_on_line(t_, at, what) : syntax_error(at, what));
  }
  bool syntax_fail(std::string_view expected) {
    if (pos_ < t_.size() && t_[pos_] == '\0') return fail_at(pos_, "unexpected NUL byte");
    return fail_at(pos_, "expected " + std::string(expected));
  }
  void ws() {
    while (pos_ < t_.size() && is_ws(t_[pos_])) ++pos_;
  }
  bool at(char c) const { return pos_ < t_.size() && t_[pos_] == c; }
  bool digit_at(std::size_t i) const { return i < t_.size() && t_[i] >= '0' && t_[i] <= '9'; }

  bool string(std::string* out) {
    const StringSpan s = scan_string(t_, pos_);
    if (s.fault) return fail_at(s.fault_at, s.fault);
    if (out) string_content(t_, pos_, s, *out);
    pos_ = s.close + 1;
    return true;
  }

  bool number() {
    const std::size_t start = pos_;
    // The digits from pos_ on, at least one.
    auto digits = [&] {
      if (!digit_at(pos_)) return syntax_fail("a digit");
      while (digit_at(pos_)) ++pos_;
      return true;
    };
    bool integer = true;
    if (at('-')) ++pos_;
    if (at('0')) {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (at('.')) {
      integer = false;
      ++pos_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      integer = false;
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (!digits()) return false;
    }
    const std::string_view token = t_.substr(start, pos_ - start);
    if (!Sink::builds && integer && token.size() <= 18) return true;  // fits whatever it is
    auto v = number_value(token, integer);
    if (!v) return fail_at(start, "number out of range");
    if constexpr (Sink::builds) sink_.scalar(std::move(*v));
    return true;
  }

  template <class V>
  bool literal(std::string_view word, V v) {
    if (t_.substr(pos_, word.size()) != word) return syntax_fail("a value");
    pos_ += word.size();
    if constexpr (Sink::builds) sink_.scalar(Json(v));
    return true;
  }

  // The value at pos_ inside `depth` open arrays and objects.
  bool value(std::size_t depth) {
    if (pos_ >= t_.size()) return syntax_fail("a value");
    switch (t_[pos_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"':
        if constexpr (Sink::builds) {
          std::string s;
          if (!string(&s)) return false;
          sink_.string(s);
          return true;
        } else {
          return string(nullptr);
        }
      case 't': return literal("true", true);
      case 'f': return literal("false", false);
      case 'n': return literal("null", nullptr);
      default:
        if (t_[pos_] == '-' || (t_[pos_] >= '0' && t_[pos_] <= '9')) return number();
        return syntax_fail("a value");
    }
  }

  // The elements of the array or object at pos_, each read by `element`, up to `close`.
  template <class Element>
  bool elements(char close, Element&& element) {
    ++pos_;
    ws();
    if (at(close)) {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!element()) return false;
      ws();
      if (at(',')) {
        ++pos_;
        ws();
        continue;
      }
      if (at(close)) {
        ++pos_;
        return true;
      }
      return syntax_fail(close == ']' ? "',' or ']'" : "',' or '}'");
    }
  }

  bool too_deep() { return fail("nesting deeper than " + std::to_string(max_depth_) + " levels"); }

  bool array(std::size_t depth) {
    if (depth > max_depth_) return too_deep();
    if constexpr (!Sink::builds) {
      // A byte array (most of a large call) is found well-formed in one quick scan.
      std::size_t end = pos_;
      if (scan_byte_array(t_, end, nullptr)) {
        pos_ = end;
        return true;
      }
    }
    sink_.open_array();
    if (!elements(']', [&] { return value(depth); })) return false;
    sink_.close_array();
    return true;
  }

  bool object(std::size_t depth) {
    if (depth > max_depth_) return too_deep();
    sink_.open_object();
    const bool read = elements('}', [&] {
      if (!at('"')) return syntax_fail("a string key");
      std::string key;
      if (!string(sink_.wants_keys() ? &key : nullptr)) return false;
      if (!sink_.key(key)) return fail(std::move(sink_.error));
      ws();
      if (!at(':')) return syntax_fail("':'");
      ++pos_;
      ws();
      return value(depth);
    });
    if (!read) return false;
    sink_.close_object();
    return true;
  }
};

}  // namespace

std::size_t string_end(std::string_view text, std::size_t pos) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin + pos + 1;; p += 2) {
    p = first_of<'"', '\\'>(p, end);
    if (p == end) return std::string_view::npos;
    if (*p == '"') return static_cast<std::size_t>(p - begin) + 1;
    if (end - p <= 2) return std::string_view::npos;  // the escaped byte is the last
  }
}

Result<Json> parse(std::string_view text, const ParseOptions& options) {
  TreeBuilder builder(options.reject_duplicate_keys);
  if (auto read = Reader<TreeBuilder>(text, options, builder).run(); !read)
    return err(std::move(read).error());
  return std::move(builder.root);
}

Status check(std::string_view text, const ParseOptions& options) {
  CheckSink sink(options.reject_duplicate_keys);
  return Reader<CheckSink>(text, options, sink).run();
}

namespace {

// The letter of the two-character escape of an ASCII character a string cannot hold as it is
// (a quote, a backslash, a control character), or 0 where it takes the \u00XX form.
char short_escape(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

// Writes a value as nlohmann's writer does (keys in order, non-ASCII as UTF-8, malformed UTF-8
// replaced by U+FFFD), with its strings copied a run at a time: that writer takes each byte
// through a decoder and a small buffer.
class Writer {
 public:
  Writer(std::string& out, int indent, bool strict = false) : out_(out), indent_(indent), strict_(strict) {}

  // False when the value holds what only nlohmann's writer writes (binary data in indented
  // text, malformed UTF-8 when it is not to be replaced): the caller then leaves it all to
  // that writer.
  bool value(const Json& v, std::size_t level) {
    switch (v.type()) {
      case Json::value_t::object: return container(v, level, '{', '}');
      case Json::value_t::array: return container(v, level, '[', ']');
      case Json::value_t::string: return string(v.get_ref<const std::string&>(), &v);
      case Json::value_t::null: out_ += "null"; return true;
      case Json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; return true;
      case Json::value_t::number_integer: integer(v.get<Json::number_integer_t>()); return true;
      case Json::value_t::number_unsigned: integer(v.get<Json::number_unsigned_t>()); return true;
      case Json::value_t::binary:
        if (indent_ >= 0) return false;
        [[fallthrough]];
      case Json::value_t::number_float:
      case Json::value_t::discarded: out_ += v.dump(-1, ' ', false, Json::error_handler_t::replace); return true;
    }
    return true;
  }

 private:
  std::string& out_;
  int indent_;  // -1: none
  bool strict_;

  template <class N>
  void integer(N n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out_.append(digits, end);
  }

  void line(std::size_t level) {
    out_ += '\n';
    out_.append(level * static_cast<std::size_t>(indent_), ' ');
  }

  bool container(const Json& v, std::size_t level, char open, char close) {
    if (v.empty()) {
      out_ += open;
      out_ += close;
      return true;
    }
    out_ += open;
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out_ += ',';
      first = false;
      if (indent_ >= 0) line(level + 1);
      if (open == '{') {
        if (!string(it.key(), nullptr)) return false;
        out_ += indent_ >= 0 ? ": " : ":";
      }
      if (!value(*it, level + 1)) return false;
    }
    if (indent_ >= 0) line(level);
    out_ += close;
    return true;
  }

 public:
  // `s` quoted and escaped; `whole` is the value that holds it, if any.
  bool string(std::string_view s, const Json* whole) {
    const std::size_t mark = out_.size();
    out_.reserve(mark + s.size() + 2);
    out_ += '"';
    const char* p = s.data();
    const char* const end = p + s.size();
    const char* run = p;
    for (;;) {
      p = string_stop(p, end);
      if (p == end) break;
      const auto c = static_cast<unsigned char>(*p);
      if (c >= 0x80) {
        const char* bad = nullptr;
        p = multibyte_run(p, end, bad);
        if (!p) {
          // Malformed: how much it replaces is nlohmann's to say.
          out_.resize(mark);
          if (strict_) return false;
          out_ += (whole ? *whole : Json(std::string(s))).dump(-1, ' ', false, Json::error_handler_t::replace);
          return true;
        }
        continue;
      }
      out_.append(run, p);
      out_ += '\\';
      if (const char letter = short_escape(c)) {
        out_ += letter;
      } else {
        constexpr char hex[] = "0123456789abcdef";
        const char code[] = {'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out_.append(code, sizeof code);
      }
      run = ++p;
    }
    out_.append(run, end);
    out_ += '"';
    return true;
  }
};

std::string write(const Json& value, int indent) {
  std::string out;
  if (Writer(out, indent).value(value, 0)) return out;
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string pretty(const Json& value) { return write(value, 2); }

void append_string(std::string& out, std::string_view s) { Writer(out, -1).string(s, nullptr); }

std::size_t string_size(std::string_view s) {
  std::size_t size = s.size() + 2;
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    p = string_stop(p, end);
    if (p == end) return size;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const char* bad = nullptr;
      p = multibyte_run(p, end, bad);
      if (!p) return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace).size();
      continue;
    }
    size += short_escape(c) ? 1 : 5;
    ++p;
  }
}

std::string compact(const Json& value) { return write(value, -1); }

Result<std::string> compact_strict(const Json& value) {
  std::string out;
  if (Writer(out, -1, true).value(value, 0)) return out;
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    return err(e.what());
  }
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean true" : "boolean false";
    case Json::value_t::number_integer: return "integer " + std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return "integer " + std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return "floating point " + compact(v);
    case Json::value_t::string: {
      const auto& text = v.get_ref<const std::string&>();
      return "string " + compact(Json(text.size() > 64 ? clip(text) : text));
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "nothing";
  }
  return "unknown";
}

namespace {

Err<std::string> invalid_type(const Json& v, std::string_view expected) {
  return err("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Err<std::string> invalid_value(const Json& v, std::string_view expected) {
  return err("invalid value: " + describe(v) + ", expected " + std::string(expected));
}

// An unsigned integer no larger than `max`. Numbers written with a fraction or exponent
// are floats to nlohmann, so "1.0" and "1e3" are refused as floats.
Result<std::uint64_t> decode_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return invalid_value(v, name);
    return n;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0) return invalid_value(v, name);
    if (static_cast<std::uint64_t>(n) > max) return invalid_value(v, name);
    return static_cast<std::uint64_t>(n);
  }
  return invalid_type(v, name);
}

}  // namespace

Result<std::string> decode_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<std::uint64_t> decode_u64(const Json& v) { return decode_unsigned(v, UINT64_MAX, "u64"); }

Result<std::size_t> decode_usize(const Json& v) {
  auto r = decode_unsigned(v, SIZE_MAX, "usize");
  if (!r) return err(std::move(r).error());
  return static_cast<std::size_t>(*r);
}

Result<std::uint32_t> decode_u32(const Json& v) {
  auto r = decode_unsigned(v, UINT32_MAX, "u32");
  if (!r) return err(std::move(r).error());
  return static_cast<std::uint32_t>(*r);
}

Result<bool> decode_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<std::vector<std::uint8_t>> decode_bytes(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto b = decode_unsigned(e, 255, "u8");
    if (!b) return err(std::move(b).error());
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return out;
}

Result<std::vector<std::string>> decode_string_array(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return invalid_type(e, "a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::optional<std::string>> decode_optional_string(const Json* v) {
  if (!v || v->is_null()) return std::optional<std::string>();
  auto r = decode_string(*v);
  if (!r) return err(std::move(r).error());
  return std::optional(std::move(r).value());
}

Result<std::optional<std::uint64_t>> decode_optional_u64(const Json* v) {
  if (!v || v->is_null()) return std::optional<std::uint64_t>();
  auto r = decode_u64(*v);
  if (!r) return err(std::move(r).error());
  return std::optional(*r);
}

Result<std::string> decode_enum(const Json& v, std::span<const std::string_view> allowed, std::string_view type_name) {
  if (!v.is_string()) return invalid_type(v, "enum " + std::string(type_name));
  const auto& s = v.get_ref<const std::string&>();
  for (auto a : allowed)
    if (a == s) return s;
  std::string reason = "unknown variant `" + clip(s) + "`, expected ";
  if (allowed.size() == 1) {
    reason += "`" + std::string(allowed[0]) + "`";
  } else {
    reason += "one of ";
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      if (i) reason += ", ";
      reason += "`" + std::string(allowed[i]) + "`";
    }
  }
  return err(std::move(reason));
}

Status expect_object(const Json& v, std::string_view struct_name) {
  if (!v.is_object()) return invalid_type(v, "struct " + std::string(struct_name));
  return {};
}

// ---- byte arrays ----

namespace {

// Scans a byte array starting at text[pos] == '['. Answers false (and leaves `out` in any
// state) when the text there is anything else than a well-formed array of integers 0..255;
// the caller then falls back to the full parser, which finds the precise fault. Without
// `out` it only finds the array's end, reading no further than the text's own fault; it may
// then also take an array of larger plain integers (still well-formed JSON) or refuse one.
bool scan_byte_array(std::string_view text, std::size_t& pos, std::vector<std::uint8_t>* out) {
  const char* p = text.data() + pos + 1;
  const char* const end = text.data() + text.size();
  // Nothing is read at or past `limit`. With `out` it is the first ']' (which closes a byte
  // array), so that the room for the numbers follows from the array's length.
  const char* limit = end;
  std::uint8_t* w = nullptr;
  if (out) {
    limit = static_cast<const char*>(std::memchr(p, ']', static_cast<std::size_t>(end - p)));
    if (!limit) return false;
  }
  auto at = [&](const char* q) { return q < limit ? *q : '\0'; };
  auto digit = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; };
  auto closed = [&] {
    if (p == end || *p != ']') return false;
    pos = static_cast<std::size_t>(p + 1 - text.data());
    return true;
  };
  while (is_ws(at(p))) ++p;
  if (closed()) return true;
  // Every number takes a character and all but the last a comma: room enough. A chunk's worth
  // is written into this thread's scratch buffer, which is zero-filled only when it grows, and
  // copied out once at its count; a larger array is written in place and cut to its count.
  constexpr std::size_t SCRATCH_BYTES = 1u << 20;
  thread_local std::vector<std::uint8_t> scratch;
  bool in_scratch = false;
  if (out) {
    const std::size_t room = static_cast<std::size_t>(limit - p) / 2 + 1;
    in_scratch = room <= SCRATCH_BYTES;
    if (in_scratch) {
      if (scratch.size() < room) scratch.resize(SCRATCH_BYTES);
      w = scratch.data();
    } else {
      out->resize(room);
      w = out->data();
    }
  }
  for (;;) {
#if defined(__SSE2__)
    // Sixty-four characters at a time while they are only digits and commas: each comma ends
    // a number, which is then read without a branch on its length. `p` stays at the start of
    // the number under way, so that the readers below take over wherever this stops.
    std::uint64_t starts_carry = 1;  // `p` starts a number
    for (const char* q = p; limit - q > 64; q += 64) {
      std::uint64_t others = 0, commas = 0, zeros = 0;
      for (int k = 0; k < 4; ++k) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * k));
        const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8('0'));
        const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
        const __m128i is_comma = _mm_cmpeq_epi8(x, _mm_set1_epi8(','));
        auto bits = [k](__m128i m) {
          return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m))) << (16 * k);
        };
        others |= bits(_mm_or_si128(is_digit, is_comma)) ^ (std::uint64_t{0xFFFF} << (16 * k));
        commas |= bits(is_comma);
        zeros |= bits(_mm_cmpeq_epi8(d, _mm_setzero_si128()));
      }
      if (others) break;
      if (!out) {
        // Only the form is checked, from the masks: no empty number, no leading zero.
        const std::uint64_t starts = (commas << 1) | starts_carry;
        const std::uint64_t digit_follows = (~commas >> 1) | (std::uint64_t{digit(q[64]) <= 9} << 63);
        if ((starts & commas) || (starts & zeros & digit_follows)) return false;
        starts_carry = commas >> 63;
        if (commas) p = q + 64 - std::countl_zero(commas);
        continue;
      }
      for (; commas; commas &= commas - 1) {
        const char* comma = q + std::countr_zero(commas);
        const auto len = static_cast<std::size_t>(comma - p);
        if (len < 1 || len > 3) return false;
        // The three characters from `p` can be read: none is past the block, which ends before `limit`.
        const unsigned d0 = digit(p[0]), d1 = digit(p[1]), d2 = digit(p[2]);
        const unsigned two = len >= 2, three = len == 3;
        const unsigned v2 = d0 * 10 + d1;
        const unsigned v = d0 + two * (v2 - d0) + three * (v2 * 10 + d2 - v2);
        if (v > 255 || (d0 == 0 && len > 1)) return false;
        if (out) *w++ = static_cast<std::uint8_t>(v);
        p = comma + 1;
      }
    }
#endif
    // Elements written as "d,", "dd," or "ddd," (the encoder's form), read without a branch
    // on their length; anything else is left to the element reader below.
    while (limit - p >= 4) {
      const unsigned d0 = digit(p[0]), d1 = digit(p[1]), d2 = digit(p[2]);
      const unsigned two = d1 <= 9;
      const unsigned three = two & (d2 <= 9);
      const unsigned len = 1 + two + three;
      // The digits that the length leaves out are multiplied by zero (in unsigned arithmetic).
      const unsigned v2 = d0 * 10 + d1;
      const unsigned v = d0 + two * (v2 - d0) + three * (v2 * 10 + d2 - v2);
      if (d0 > 9 || p[len] != ',' || v > 255 || (d0 == 0 && len > 1)) break;
      if (out) *w++ = static_cast<std::uint8_t>(v);
      p += len + 1;
    }
    // White space may follow the comma that a quicker reader above stopped after.
    while (is_ws(at(p))) ++p;
    unsigned v = digit(at(p));
    if (v > 9) return false;
    ++p;
    if (v != 0) {
      unsigned c;
      while ((c = digit(at(p))) <= 9) {
        v = v * 10 + c;
        if (v > 255) return false;
        ++p;
      }
    } else if (digit(at(p)) <= 9) {
      return false;  // leading zero
    }
    const char after = at(p);
    if (after == '.' || after == 'e' || after == 'E') return false;
    if (out) *w++ = static_cast<std::uint8_t>(v);
    while (is_ws(at(p))) ++p;
    if (at(p) == ',') {
      ++p;
      while (is_ws(at(p))) ++p;
      continue;
    }
    if (!closed()) return false;
    if (out && in_scratch)
      out->assign(scratch.data(), w);
    else if (out)
      out->resize(static_cast<std::size_t>(w - out->data()));
    return true;
  }
}

// The end of the JSON value starting at text[pos] (not validated: the full parser checks
// the slice), or npos when a string or container is not closed.
std::size_t skip_value(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  if (pos >= n) return std::string_view::npos;
  const char c = text[pos];
  if (c == '"') return string_end(text, pos);
  if (c == '[' || c == '{') {
    const char* const begin = text.data();
    const char* const end = begin + n;
    std::size_t depth = 0;
    for (const char* p = begin + pos;;) {
      // What neither quotes, opens nor closes is stepped over in bulk.
      p = first_of<'"', '[', ']', '{', '}'>(p, end);
      if (p == end) return std::string_view::npos;
      if (*p == '"') {
        const std::size_t after = string_end(text, static_cast<std::size_t>(p - begin));
        if (after == std::string_view::npos) return after;
        p = begin + after;
        continue;
      }
      if (*p == '[' || *p == '{') {
        ++depth;
      } else if (--depth == 0) {
        return static_cast<std::size_t>(p - begin) + 1;
      }
      ++p;
    }
  }
  std::size_t i = pos;
  while (i < n && !is_ws(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  return i == pos ? std::string_view::npos : i;
}

// Each byte's decimal text with the comma that follows it in an array: at most four
// characters, so one four-byte store writes an item.
struct DigitTable {
  char item[256][4];
  std::uint8_t len[256];
  DigitTable() {
    for (int i = 0; i < 256; ++i) {
      auto s = std::to_string(i) + ",";
      len[i] = static_cast<std::uint8_t>(s.size());
      for (std::size_t k = 0; k < 4; ++k) item[i][k] = k < s.size() ? s[k] : '\0';
    }
  }
};

const DigitTable& digit_table() {
  static const DigitTable table;
  return table;
}

}  // namespace

Result<std::vector<std::uint8_t>> parse_bytes(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && is_ws(text[pos])) ++pos;
  if (pos < text.size() && text[pos] == '[') {
    std::vector<std::uint8_t> out;
    std::size_t end = pos;
    if (scan_byte_array(text, end, &out)) {
      while (end < text.size() && is_ws(text[end])) ++end;
      if (end == text.size()) return out;
    }
  }
  auto doc = parse(text);
  if (!doc) return err(std::move(doc).error());
  return decode_bytes(*doc);
}

void append_byte_items(std::string& out, std::span<const std::uint8_t> bytes) {
  const auto& t = digit_table();
  const std::size_t start = out.size();
  out.resize(start + bytes.size() * 4);
  char* p = out.data() + start;
  for (const std::uint8_t b : bytes) {
    std::memcpy(p, t.item[b], 4);
    p += t.len[b];
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

void append_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  append_byte_items(out, bytes);
  out.back() = ']';  // in place of the last item's comma
}

std::string encode_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_bytes(out, bytes);
  return out;
}

// ---- ArgsDocument ----

const Json& ArgsDocument::Member::json() const {
  if (!json_) {
    Json arr = Json::array();
    arr.get_ref<Json::array_t&>().reserve(bytes_.size());
    for (auto b : bytes_) arr.push_back(static_cast<std::uint64_t>(b));
    json_ = std::move(arr);
  }
  return *json_;
}

Result<ArgsDocument> ArgsDocument::parse(std::string_view text, const ParseOptions& options) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  auto skip_ws = [&] {
    while (pos < n && is_ws(text[pos])) ++pos;
  };
  auto syntax = [&](std::string_view what) {
    return err("syntax error at byte " + std::to_string(pos) + ": expected " + std::string(what));
  };
  // NUL bytes and nesting are refused with the full parser's reasons.
  const std::size_t depth = effective_depth(options);
  if (auto refused = prescan(text, depth)) return err(std::move(*refused));
  // The full parser steps over a byte order mark at the very start; so does this one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
  skip_ws();
  ArgsDocument doc;
  if (pos >= n || text[pos] != '{') {
    auto v = json::parse(text, options);
    if (!v) return err(std::move(v).error());
    doc.root_ = std::move(v).value();
    return doc;
  }
  doc.is_object_ = true;
  ParseOptions inner = options;
  // At depth 1 no member may be an array or object, which is checked before it is parsed.
  inner.max_depth = depth - 1;
  std::unordered_map<std::string, std::size_t> places;
  ++pos;
  skip_ws();
  if (pos < n && text[pos] == '}') {
    ++pos;
  } else {
    for (;;) {
      if (pos >= n || text[pos] != '"') return syntax("a string key");
      std::string key;
      if (auto read = read_string(text, pos, &key); !read) return err(std::string(read.error()));
      skip_ws();
      if (pos >= n || text[pos] != ':') return syntax("':'");
      ++pos;
      skip_ws();

      Member m;
      m.key_ = std::move(key);
      bool done = false;
      if (pos < n && text[pos] == '[' && depth != 1) {
        std::size_t end = pos;
        if (scan_byte_array(text, end, &m.bytes_)) {
          m.is_bytes_ = true;
          pos = end;
          done = true;
        } else {
          m.bytes_.clear();
          m.bytes_.shrink_to_fit();
        }
      }
      if (!done) {
        std::size_t end = skip_value(text, pos);
        // A value slice is parsed on its own, where the full parser would step over a
        // byte order mark: inside the text one is never a value.
        if (end == std::string_view::npos || text[pos] == '\xEF') return syntax("a value");
        if (depth == 1 && (text[pos] == '[' || text[pos] == '{')) return err("nesting deeper than 1 levels");
        auto v = json::parse(text.substr(pos, end - pos), inner);
        if (!v) return err(std::move(v).error());
        m.json_ = std::move(v).value();
        pos = end;
      }

      // An index, not a search: an object of many members stays linear.
      auto [slot, added] = places.try_emplace(m.key_, doc.members_.size());
      if (!added) {
        if (options.reject_duplicate_keys) return err("duplicate key " + quoted_key(m.key_));
        Member& existing = doc.members_[slot->second];
        existing.is_bytes_ = m.is_bytes_;
        existing.bytes_ = std::move(m.bytes_);
        existing.json_ = std::move(m.json_);
      } else {
        doc.members_.push_back(std::move(m));
      }

      skip_ws();
      if (pos < n && text[pos] == ',') {
        ++pos;
        skip_ws();
        continue;
      }
      if (pos < n && text[pos] == '}') {
        ++pos;
        break;
      }
      return syntax("',' or '}'");
    }
  }
  skip_ws();
  if (pos != n) return syntax("the end of the text");
  return doc;
}

ArgsDocument ArgsDocument::from_json(Json value) {
  ArgsDocument doc;
  if (!value.is_object()) {
    doc.root_ = std::move(value);
    return doc;
  }
  doc.is_object_ = true;
  for (auto& [k, v] : value.items()) {
    Member m;
    m.key_ = k;
    m.json_ = std::move(v);
    doc.members_.push_back(std::move(m));
  }
  return doc;
}

const ArgsDocument::Member* ArgsDocument::member(std::string_view key) const {
  for (const auto& m : members_)
    if (m.key_ == key) return &m;
  return nullptr;
}

const Json* ArgsDocument::find(std::string_view key) const {
  const Member* m = member(key);
  return m ? &m->json() : nullptr;
}

Json ArgsDocument::to_json() const {
  if (!is_object_) return root_;
  Json out = Json::object();
  // The keys are distinct already: each member is added without a search.
  auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  members.reserve(members_.size());
  for (const auto& m : members_) members.emplace_back(m.key_, m.json());
  return out;
}

Result<std::vector<std::uint8_t>> decode_bytes(const ArgsDocument::Member& member) {
  if (member.holds_bytes()) return member.bytes();
  return decode_bytes(member.json());
}

// ---- JSON text without a tree ----

Result<std::vector<MemberText>> object_members(std::string_view text) {
  std::size_t pos = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  auto ws = [&] {
    while (pos < text.size() && is_ws(text[pos])) ++pos;
  };
  auto syntax = [&](std::string_view what) {
    return err("syntax error at byte " + std::to_string(pos) + ": expected " + std::string(what));
  };
  ws();
  if (pos >= text.size() || text[pos] != '{') return err("not a JSON object");
  std::vector<MemberText> out;
  std::unordered_map<std::string, std::size_t> places;
  ++pos;
  ws();
  if (pos < text.size() && text[pos] == '}') return out;
  for (;;) {
    if (pos >= text.size() || text[pos] != '"') return syntax("a string key");
    std::string key;
    if (auto read = read_string(text, pos, &key); !read) return err(std::string(read.error()));
    ws();
    if (pos >= text.size() || text[pos] != ':') return syntax("':'");
    ++pos;
    ws();
    const std::size_t end = skip_value(text, pos);
    if (end == std::string_view::npos) return syntax("a value");
    const std::string_view value = text.substr(pos, end - pos);
    pos = end;
    if (auto [slot, added] = places.try_emplace(key, out.size()); added) {
      out.push_back(MemberText{std::move(key), value, false});
    } else {
      out[slot->second].value = value;
      out[slot->second].repeated = true;
    }
    ws();
    if (pos < text.size() && text[pos] == ',') {
      ++pos;
      ws();
      continue;
    }
    if (pos < text.size() && text[pos] == '}') return out;
    return syntax("',' or '}'");
  }
}

std::string clip(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The ellipsis counts against the bound; a bound too small for it gets the cut alone.
  constexpr std::string_view ellipsis = "\xE2\x80\xA6";
  const bool marked = max_bytes >= ellipsis.size();
  std::size_t cut = marked ? max_bytes - ellipsis.size() : max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  if (marked) out += ellipsis;
  return out;
}

namespace {
// Takes what `value` costs from `budget`; false once the budget is spent.
bool spend(const Json& value, std::size_t& budget) {
  const std::size_t cost = value.is_string() ? value.get_ref<const std::string&>().size() + 2 : 8;
  if (cost > budget) return false;
  budget -= cost;
  if (!value.is_structured()) return true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (value.is_object()) {
      const std::size_t key = it.key().size() + 3;
      if (key > budget) return false;
      budget -= key;
    }
    if (!spend(*it, budget)) return false;
  }
  return true;
}
}  // namespace

bool written_within(const Json& value, std::size_t max_bytes) { return spend(value, max_bytes); }

}  // namespace base::json

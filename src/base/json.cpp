#include "base/json.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::json {

namespace {

std::string strip_exception_prefix(const char* what) {
  std::string_view s(what);
  if (!s.empty() && s.front() == '[') {
    auto end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t effective_depth(const ParseOptions& options) {
  return options.max_depth == 0 || options.max_depth > MAX_DEPTH ? MAX_DEPTH : options.max_depth;
}

// One pass before the parser sees the text, for what the parser does not check itself: it
// takes a NUL byte outside a string for the end of the text (so "{}\0junk" would pass), and
// it nests as deep as the text goes. For valid JSON the brackets counted here are the
// text's own nesting; on invalid text the parser refuses anyway, so a refusal here only
// changes which reason is given.
std::optional<std::string> prescan(std::string_view text, std::size_t max_depth) {
  const std::size_t n = text.size();
  auto nul = [](std::size_t at) { return "syntax error at byte " + std::to_string(at) + ": unexpected NUL byte"; };
  std::size_t depth = 0;
  for (std::size_t i = 0; i < n; ++i) {
    switch (text[i]) {
      case '"':
        // A string: its end and its escapes (a NUL after a backslash is a bad escape,
        // which the parser refuses).
        for (++i; i < n && text[i] != '"' && text[i] != '\0';) i += text[i] == '\\' ? 2 : 1;
        if (i >= n) return std::nullopt;  // not closed: the parser says so
        if (text[i] == '\0') return nul(i);
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return "nesting deeper than " + std::to_string(max_depth) + " levels";
        break;
      case ']':
      case '}':
        if (depth != 0) --depth;
        break;
      case '\0': return nul(i);
      default: break;
    }
  }
  return std::nullopt;
}

// Builds the tree for nlohmann's parser. Its own builder finds each key of an object by a
// search through the members read so far, so an object of many members took quadratic
// time; here an object keeps an index of its keys once it has more than a few, and a
// member is added at the end of the object without a search.
class TreeBuilder {
 public:
  explicit TreeBuilder(bool refuse_duplicates) : refuse_duplicates_(refuse_duplicates) {}

  Json root;
  std::string error;

  bool null() { return put(nullptr); }
  bool boolean(bool b) { return put(b); }
  bool number_integer(Json::number_integer_t n) { return put(n); }
  bool number_unsigned(Json::number_unsigned_t n) { return put(n); }
  bool number_float(Json::number_float_t n, const Json::string_t&) { return put(n); }
  bool string(Json::string_t& s) { return put(std::move(s)); }
  bool binary(Json::binary_t& b) { return put(Json::binary(std::move(b))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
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
        error = "duplicate key " + Json(k).dump();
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

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = strip_exception_prefix(e.what());
    return false;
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
  template <class V>
  bool put(V&& v) {
    *place() = Json(std::forward<V>(v));
    return true;
  }
  bool open(Json container) {
    Json* at = place();
    *at = std::move(container);
    open_.push_back(Open{at, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
};

}  // namespace

Result<Json> parse(std::string_view text, const ParseOptions& options) {
  if (auto refused = prescan(text, effective_depth(options))) return err(std::move(*refused));
  TreeBuilder builder(options.reject_duplicate_keys);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return err(std::move(builder.error));
  } catch (const Json::exception& e) {
    return err(strip_exception_prefix(e.what()));
  }
  return std::move(builder.root);
}

std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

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
  auto skip_string = [&](std::size_t i) -> std::size_t {
    for (++i; i < n; ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  };
  if (pos >= n) return std::string_view::npos;
  char c = text[pos];
  if (c == '"') return skip_string(pos);
  if (c == '[' || c == '{') {
    std::size_t depth = 0;
    std::size_t i = pos;
    while (i < n) {
#if defined(__SSE2__)
      // What neither quotes, opens nor closes is stepped over sixteen characters at a time.
      for (; n - i >= 16; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('['))),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(']')), _mm_cmpeq_epi8(x, _mm_set1_epi8('{'))),
                         _mm_cmpeq_epi8(x, _mm_set1_epi8('}'))));
        if (const auto m = static_cast<unsigned>(_mm_movemask_epi8(hit))) {
          i += static_cast<std::size_t>(std::countr_zero(m));
          break;
        }
      }
      if (i >= n) break;
#endif
      char d = text[i];
      if (d == '"') {
        i = skip_string(i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (d == '[' || d == '{') ++depth;
      if (d == ']' || d == '}') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  std::size_t i = pos;
  while (i < n && !is_ws(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  return i == pos ? std::string_view::npos : i;
}

// The string at text[pos] == '"', checked as the parser checks it (and its content put in
// `out` when asked for); `pos` moves past it. A string of plain ASCII without escapes is read
// here, any other by the parser.
Status read_string(std::string_view text, std::size_t& pos, std::string* out) {
  std::size_t i = pos + 1;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  if (i < text.size() && text[i] == '"') {
    if (out) out->assign(text.substr(pos + 1, i - pos - 1));
    pos = i + 1;
    return {};
  }
  const std::size_t end = skip_value(text, pos);
  if (end == std::string_view::npos)
    return err("syntax error at byte " + std::to_string(pos) + ": expected a closed string");
  auto v = parse(text.substr(pos, end - pos));
  if (!v) return err(std::move(v).error());
  if (out) *out = std::move(v->get_ref<std::string&>());
  pos = end;
  return {};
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
        if (options.reject_duplicate_keys) return err("duplicate key " + Json(m.key_).dump());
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

namespace {

// A plain integer is one the parser reads as a 64-bit integer without doubt: an optional
// minus, then 0 or at most 18 digits not starting with 0.
bool plain_integer(std::string_view t) {
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  if (t == "0") return true;
  if (t.empty() || t.size() > 18 || t.front() < '1' || t.front() > '9') return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool number_char(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

class Checker {
 public:
  Checker(std::string_view text, std::size_t max_depth, bool refuse_duplicates)
      : t_(text), max_depth_(max_depth), refuse_duplicates_(refuse_duplicates) {}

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
  bool refuse_duplicates_;
  std::string error_;

  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }
  Err<std::string> syntax(std::string_view expected) {
    return err("syntax error at byte " + std::to_string(pos_) + ": expected " + std::string(expected));
  }
  bool syntax_fail(std::string_view expected) {
    if (pos_ < t_.size() && t_[pos_] == '\0')
      return fail("syntax error at byte " + std::to_string(pos_) + ": unexpected NUL byte");
    return fail(syntax(expected).error);
  }
  void ws() {
    while (pos_ < t_.size() && is_ws(t_[pos_])) ++pos_;
  }
  bool at(char c) const { return pos_ < t_.size() && t_[pos_] == c; }

  bool string(std::string* key) {
    auto read = read_string(t_, pos_, key);
    return read ? true : fail(std::string(read.error()));
  }

  bool number() {
    std::size_t end = pos_;
    while (end < t_.size() && number_char(t_[end])) ++end;
    const std::string_view token = t_.substr(pos_, end - pos_);
    if (!plain_integer(token)) {
      // Fractions, exponents, big and malformed numbers: the parser's own rules.
      auto v = parse(token);
      if (!v) return fail(std::move(v).error());
    }
    pos_ = end;
    return true;
  }

  bool literal(std::string_view word) {
    if (t_.substr(pos_, word.size()) != word) return syntax_fail("a value");
    pos_ += word.size();
    return true;
  }

  // The value at pos_ inside `depth` open arrays and objects. The recursion is bounded by
  // the nesting limit, which the prescan has already held the text to.
  bool value(std::size_t depth) {
    if (pos_ >= t_.size()) return syntax_fail("a value");
    switch (t_[pos_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (t_[pos_] == '-' || (t_[pos_] >= '0' && t_[pos_] <= '9')) return number();
        return syntax_fail("a value");
    }
  }

  // An array or object at pos_: its elements, each read by `element`, up to `close`.
  template <class Element>
  bool container(std::size_t depth, char close, Element&& element) {
    if (depth > max_depth_) return fail("nesting deeper than " + std::to_string(max_depth_) + " levels");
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

  bool array(std::size_t depth) {
    // A byte array (most of a large call) is found well-formed in one quick scan.
    if (depth <= max_depth_) {
      std::size_t end = pos_;
      if (scan_byte_array(t_, end, nullptr)) {
        pos_ = end;
        return true;
      }
    }
    return container(depth, ']', [&] { return value(depth); });
  }

  bool object(std::size_t depth) {
    std::set<std::string> keys;
    return container(depth, '}', [&] {
      if (!at('"')) return syntax_fail("a string key");
      std::string key;
      if (!string(refuse_duplicates_ ? &key : nullptr)) return false;
      if (refuse_duplicates_ && !keys.insert(key).second) return fail("duplicate key " + Json(key).dump());
      ws();
      if (!at(':')) return syntax_fail("':'");
      ++pos_;
      ws();
      return value(depth);
    });
  }
};

}  // namespace

Status check(std::string_view text, const ParseOptions& options) {
  // No prescan: the walk holds the nesting itself and meets every NUL byte it could pass.
  return Checker(text, effective_depth(options), options.reject_duplicate_keys).run();
}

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

// Strict JSON reading and writing on nlohmann's insertion-ordered JSON, the typed decoders
// that command arguments go through, and a fast path for byte arrays (page bridge byte
// data travels as JSON arrays of up to 262,144 numbers, which a DOM makes slow).
//
// Decoder failures are reason texts of one form: "invalid type: <found>, expected <what>"
// for a wrong JSON type and "invalid value: <found>, expected <what>" for a number out of
// range, where <found> is "null", "boolean true", "integer -1", "floating point 1.5",
// "string \"1\"", "sequence" or "map". A string is quoted only up to a short cap, so a reason
// never carries a long input back whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base::json {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that any reader here accepts, as common JSON
// readers do. Every walk over a parsed value (copies, comparisons, writing it out) recurses
// once per level, so this also bounds the stack those walks use.
inline constexpr std::size_t MAX_DEPTH = 128;

struct ParseOptions {
  bool reject_duplicate_keys = false;  // otherwise the last value of a key wins
  // Nesting of arrays and objects (a top-level array is one level). 0, or anything above
  // MAX_DEPTH, is MAX_DEPTH: text from outside cannot ask for an unbounded parse.
  std::size_t max_depth = MAX_DEPTH;
  // A refusal of parse() or check() names the place of its fault as "line L, column C" (both
  // from 1, the column in bytes) instead of "byte N": for files a person edits.
  bool lines_and_columns = false;
};

// Parses exactly one JSON text (white space around it allowed, and a byte order mark at its
// very start) by its length: a NUL byte is refused wherever it stands, as are malformed
// UTF-8, lone surrogate escapes, trailing bytes and nesting deeper than the limit ("nesting
// deeper than 128 levels"). It accepts exactly the texts nlohmann's strict parser accepts
// (within those limits) and reads the same values: numbers are unsigned, signed or double
// as there. Reasons are short and quote no input: "syntax error at byte N: ...",
// "duplicate key \"k\"" (a long key only in part). Long strings are read a run of bytes
// at a time: reading a text of hundreds of megabytes costs about what copying it does.
Result<Json> parse(std::string_view text, const ParseOptions& options = {});

// Two-space indentation, keys in insertion order, non-ASCII left as UTF-8: the text
// nlohmann's dump() writes, with long strings copied a run at a time. Never throws:
// malformed UTF-8 in a string is replaced by U+FFFD.
std::string pretty(const Json& value);
// No white space.
std::string compact(const Json& value);
// `s` as a JSON string, onto `out` as compact() writes it; and how many bytes that is.
void append_string(std::string& out, std::string_view s);
std::size_t string_size(std::string_view s);
// No white space, and malformed UTF-8 in a string is an error rather than replaced (the
// reason is the exception text of nlohmann's dump(), "[json.exception.type_error.316]
// invalid UTF-8 byte at index 1: 0xFF").
Result<std::string> compact_strict(const Json& value);

// What a value is, in the words of the decoder's reasons ("integer 5", "map", ...).
std::string describe(const Json& value);

// ---- typed decoders ----

Result<std::string> decode_string(const Json& v);
Result<std::uint64_t> decode_u64(const Json& v);
Result<std::size_t> decode_usize(const Json& v);
Result<std::uint32_t> decode_u32(const Json& v);
Result<bool> decode_bool(const Json& v);
Result<std::vector<std::uint8_t>> decode_bytes(const Json& v);
Result<std::vector<std::string>> decode_string_array(const Json& v);
// `v` is the member, or nullptr when it is missing; missing and null give no value.
Result<std::optional<std::string>> decode_optional_string(const Json* v);
Result<std::optional<std::uint64_t>> decode_optional_u64(const Json* v);
// One of `allowed`. `type_name` names the enumeration in the reason for a non-string.
Result<std::string> decode_enum(const Json& v, std::span<const std::string_view> allowed, std::string_view type_name);

// Records: `expect_object` checks the shape ("invalid type: sequence, expected struct
// UploadMetadata"); the field helpers answer the failing field's reason, or
// "missing field `name`" for a required field that is absent.
Status expect_object(const Json& v, std::string_view struct_name);

template <class F>
auto decode_field(const Json& object, std::string_view key, F&& decode) -> decltype(decode(object)) {
  auto it = object.find(key);
  if (it == object.end()) return err("missing field `" + std::string(key) + "`");
  return decode(*it);
}

// Missing or null gives no value.
template <class F>
auto decode_optional_field(const Json& object, std::string_view key, F&& decode)
    -> Result<std::optional<std::decay_t<decltype(*decode(object))>>> {
  using Value = std::decay_t<decltype(*decode(object))>;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<Value>();
  auto r = decode(*it);
  if (!r) return err(std::move(r).error());
  return std::optional(std::move(r).value());
}

// ---- JSON text without a tree ----

// Checks that `text` is one JSON text that parse() accepts with the same options, without
// building its tree, and refuses it with the same reason.
Status check(std::string_view text, const ParseOptions& options = {});

// The end of the JSON string whose opening quote is at text[pos] (the position after its
// closing quote), found by its quotes and backslashes alone, or npos when it is not closed:
// for a reader of text that check() accepted.
std::size_t string_end(std::string_view text, std::size_t pos);

// A member of an object text: its key and the text of its value.
struct MemberText {
  std::string key;
  std::string_view value;
  // The key was given more than once: `value` is its last value.
  bool repeated = false;
};

// The members of the JSON object `text`, which check() accepted, in text order; a key given
// twice keeps its first place and takes its last value, as parse() does, and is marked
// repeated, for the readers that refuse it. Fails when the text is not an object.
Result<std::vector<MemberText>> object_members(std::string_view text);

// `text` in at most `max_bytes` bytes, the "…" that marks a cut included: cut at a character
// boundary, for error texts that quote outside input.
std::string clip(std::string_view text, std::size_t max_bytes = 64);

// Whether `value` is written in about `max_bytes` or fewer, found by looking at no more of it
// than that: so a caller can tell a large value from a small one without writing it.
bool written_within(const Json& value, std::size_t max_bytes);

// ---- byte arrays without a DOM ----

// Decodes a JSON array of integers 0..255. On any other text the reason is the one
// decode_bytes gives (or the parse error). Accepts and refuses exactly what parse() and
// decode_bytes() together do.
Result<std::vector<std::uint8_t>> parse_bytes(std::string_view text);

// "[1,2,255]"
std::string encode_bytes(std::span<const std::uint8_t> bytes);
void append_bytes(std::string& out, std::span<const std::uint8_t> bytes);
// The items of a byte array, each followed by a comma ("1,2,255,"), for an array written in
// pieces: its writer closes it by putting "]" in place of the last comma.
void append_byte_items(std::string& out, std::span<const std::uint8_t> bytes);

// The arguments of a page call. A top-level object keeps its members in order; a member
// that is an array of integers 0..255 is held as bytes and turned into JSON only when a
// caller asks for it as JSON. Any other top-level value is held as it is (and then has no
// members). parse() accepts exactly the texts json::parse accepts (with the same options)
// and holds the same value. Not for concurrent use: reading a byte member as JSON fills a
// cache.
class ArgsDocument {
 public:
  class Member {
   public:
    const std::string& key() const { return key_; }
    bool holds_bytes() const { return is_bytes_; }
    // Only when holds_bytes().
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    // The member as JSON (built on first use for byte arrays).
    const Json& json() const;

   private:
    friend class ArgsDocument;
    std::string key_;
    bool is_bytes_ = false;
    std::vector<std::uint8_t> bytes_;
    mutable std::optional<Json> json_;
  };

  ArgsDocument() = default;
  static Result<ArgsDocument> parse(std::string_view text, const ParseOptions& options = {});
  static ArgsDocument from_json(Json value);

  bool is_object() const { return is_object_; }
  const std::vector<Member>& members() const { return members_; }
  const Member* member(std::string_view key) const;
  // nullptr when missing (or the document is not an object).
  const Json* find(std::string_view key) const;
  // The whole document as JSON.
  Json to_json() const;
  // The value of a document that is not an object (nullptr for an object).
  const Json* value() const { return is_object_ ? nullptr : &root_; }

 private:
  bool is_object_ = false;
  std::vector<Member> members_;
  Json root_;  // when not an object
};

// decode_bytes on a member without building its JSON when it is held as bytes.
Result<std::vector<std::uint8_t>> decode_bytes(const ArgsDocument::Member& member);

}  // namespace base::json

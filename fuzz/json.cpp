// The JSON readers on any bytes: the full parser, the checker, the argument fast path and the
// byte-array fast path accept exactly the same texts and read the same values from them (an
// object's members, delimited in its text, read as the tree's members), with and
// without duplicate keys refused and at a small and the full depth; the tree is the one
// nlohmann's own parser reads, which it writes as our writer does; a refusal is one short
// reason, the same from the checker; what the writer writes reads back as the same value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "check.h"

namespace json = base::json;

namespace {

// How deep arrays and objects nest in `value`, found without recursion (nlohmann's parser
// has no limit of its own).
std::size_t depth_of(const json::Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json::Json*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    const auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& element : *v) todo.emplace_back(&element, depth + 1);
  }
  return deepest;
}

bool our_reason(const std::string& reason) {
  return reason.size() < 200 && (reason.starts_with("syntax error at byte ") ||
                                 reason.starts_with("nesting deeper than ") || reason.starts_with("duplicate key "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool duplicates_refused : {false, true}) {
    for (const std::size_t depth : {std::size_t{3}, json::MAX_DEPTH}) {
      const json::ParseOptions options{.reject_duplicate_keys = duplicates_refused, .max_depth = depth};
      auto dom = json::parse(text, options);
      if (!duplicates_refused && depth == json::MAX_DEPTH) {
        if (text.find('\0') != std::string_view::npos) {
          // nlohmann's parser takes a NUL byte for the end of the text; ours refuses one
          // wherever it stands.
          FUZZ_CHECK(!dom.ok());
        } else {
          std::optional<json::Json> reference;
          try {
            reference = json::Json::parse(text.begin(), text.end());
          } catch (const json::Json::exception&) {
          }
          if (!reference) {
            FUZZ_CHECK(!dom.ok());
          } else if (depth_of(*reference) > json::MAX_DEPTH) {
            FUZZ_CHECK(!dom.ok() && dom.error() == "nesting deeper than 128 levels");
          } else {
            // The same value, number types included, which the two writers write alike.
            FUZZ_CHECK(dom.ok() && *dom == *reference && json::compact(*dom) == reference->dump());
          }
        }
      }
      if (!dom.ok()) FUZZ_CHECK(our_reason(dom.error()));
      auto checked = json::check(text, options);
      FUZZ_CHECK(checked.ok() == dom.ok());
      if (!checked.ok()) FUZZ_CHECK(checked.error() == dom.error());
      if (duplicates_refused && dom.ok()) {
        auto last_wins = json::parse(text, {.max_depth = depth});
        FUZZ_CHECK(last_wins.ok() && *last_wins == *dom);
      }
      auto args = json::ArgsDocument::parse(text, options);
      FUZZ_CHECK(dom.ok() == args.ok());
      if (!dom.ok()) continue;
      if (auto members = json::object_members(text); dom->is_object()) {
        FUZZ_CHECK(members.ok() && members->size() == dom->size());
        std::size_t i = 0;
        for (const auto& [key, value] : dom->items()) {
          FUZZ_CHECK((*members)[i].key == key);
          // A key marked repeated is one that a strict reading refuses.
          if ((*members)[i].repeated) FUZZ_CHECK(!duplicates_refused);
          auto read = json::parse((*members)[i].value, options);
          FUZZ_CHECK(read.ok() && *read == value);
          ++i;
        }
      } else {
        FUZZ_CHECK(!members.ok());
      }
      FUZZ_CHECK(args->is_object() == dom->is_object());
      FUZZ_CHECK(args->to_json() == *dom);
      for (const auto& member : args->members()) {
        auto fast = json::decode_bytes(member);
        auto slow = json::decode_bytes(member.json());
        FUZZ_CHECK(fast.ok() == slow.ok());
        if (fast.ok()) FUZZ_CHECK(*fast == *slow);
      }
      auto again = json::parse(json::compact(*dom), options);
      FUZZ_CHECK(again.ok() && *again == *dom);
      auto pretty = json::parse(json::pretty(*dom), options);
      FUZZ_CHECK(pretty.ok() && *pretty == *dom);
    }
  }
  auto bytes = json::parse_bytes(text);
  auto dom = json::parse(text);
  if (!dom.ok()) {
    FUZZ_CHECK(!bytes.ok());
  } else {
    auto expected = json::decode_bytes(*dom);
    FUZZ_CHECK(bytes.ok() == expected.ok());
    if (bytes.ok()) FUZZ_CHECK(*bytes == *expected && json::encode_bytes(*bytes) == json::compact(*dom));
  }
  return 0;
}

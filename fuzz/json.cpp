// The JSON readers on any bytes: the full parser, the checker, the argument fast path and the
// byte-array fast path accept exactly the same texts and read the same values from them (an
// object's members, delimited in its text, read as the tree's members), with and
// without duplicate keys refused and at a small and the full depth; the tree is the one
// nlohmann's own builder makes; what the writer writes reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "check.h"

namespace json = base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool duplicates_refused : {false, true}) {
    for (const std::size_t depth : {std::size_t{3}, json::MAX_DEPTH}) {
      const json::ParseOptions options{.reject_duplicate_keys = duplicates_refused, .max_depth = depth};
      auto dom = json::parse(text, options);
      if (!duplicates_refused && depth == json::MAX_DEPTH) {
        // The tree is built by our own handler of nlohmann's parser: nlohmann's own builder,
        // on the texts the prescan lets through, gives the same value or the same reason.
        const bool prescan_refusal = !dom.ok() && (dom.error().starts_with("nesting deeper") ||
                                                   dom.error().find("unexpected NUL byte") != std::string::npos);
        if (!prescan_refusal) {
          try {
            const json::Json reference = json::Json::parse(text.begin(), text.end());
            FUZZ_CHECK(dom.ok() && *dom == reference);
          } catch (const json::Json::exception& e) {
            FUZZ_CHECK(!dom.ok() && std::string_view(e.what()).ends_with(dom.error()));
          }
        }
      }
      if (duplicates_refused && dom.ok()) {
        auto last_wins = json::parse(text, {.max_depth = depth});
        FUZZ_CHECK(last_wins.ok() && *last_wins == *dom);
      }
      auto args = json::ArgsDocument::parse(text, options);
      FUZZ_CHECK(dom.ok() == args.ok());
      FUZZ_CHECK(json::check(text, options).ok() == dom.ok());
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

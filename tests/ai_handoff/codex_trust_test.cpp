/*
 * Pins how the trust sections of a Codex config.toml follow hook entries that are removed or
 * moved. The tests go from the header text of one entry, through the old and new header pairs, to
 * the rewrite of a whole file. Positions are a group and an index within it, and the rewrite must
 * leave unrelated lines byte for byte as they were.
 */
#include "integrations/ai_handoff/codex_trust.h"

#include <gtest/gtest.h>

namespace ai_handoff {
namespace {

TEST(CodexTrust, HeaderQuotesTheKeyAsATomlBasicString) {
  EXPECT_EQ(codex_trust_header("/Users/u/.codex/hooks.json", 0, 1),
            "[hooks.state.\"/Users/u/.codex/hooks.json:user_prompt_submit:0:1\"]");
  EXPECT_EQ(codex_trust_header("/a\"b\\c\td\ne\rf\x7F"
                               "g\xC2\x85h\xE6\xA1\x8C",
                               12, 345),
            "[hooks.state.\"/a\\\"b\\\\c\\td\\ne\\u000Df\\u007Fg\\u0085h\xE6\xA1\x8C:user_prompt_submit:12:345\"]");
}

TEST(CodexTrust, PairsFollowTheMoves) {
  using P = std::pair<std::uint64_t, std::uint64_t>;
  // The entry at (0,0) has no new position, so its pair has no new header; (1,2) moves to (0,1).
  auto pairs = trust_header_pairs("/h", {{0, 0, std::nullopt}, {1, 2, P{0, 1}}});
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].old_header, codex_trust_header("/h", 0, 0));
  EXPECT_FALSE(pairs[0].new_header);
  EXPECT_EQ(pairs[1].old_header, codex_trust_header("/h", 1, 2));
  EXPECT_EQ(pairs[1].new_header, codex_trust_header("/h", 0, 1));
}

TEST(CodexTrust, SectionsAreDroppedAndRenamedLineByLine) {
  const std::string path = "/Users/u/.codex/hooks.json";
  auto h = [&](int g, int i) { return codex_trust_header(path, g, i); };
  using P = std::pair<std::uint64_t, std::uint64_t>;
  // The worked example: (0,0) and (1,1) removed; (1,0), (1,2), (2,0) renamed.
  auto pairs = trust_header_pairs(
      path, {{0, 0, std::nullopt}, {1, 0, P{0, 0}}, {1, 1, std::nullopt}, {1, 2, P{0, 1}}, {2, 0, P{1, 0}}});
  // Matching ignores blanks around a header but not a trailing comment or a literal-quoted key. A
  // dropped section runs up to the next table header, taking its blank lines and comments along.
  const std::string text =
      "# my codex config\r\n"
      "model = \"x\"\n"
      "\n" +
      h(0, 0) +
      "\n"
      "trusted = true\n"
      "\n"
      "# comment that goes with the dropped section\n"
      "  " +
      h(1, 0) +
      "  \r\n"
      "trusted = true   # kept\n" +
      h(1, 1) +
      "\n"
      "trusted = false\n"
      "[other]\n"
      "k = 1\n" +
      h(1, 2) + " # a trailing comment: not a match\n" + "[hooks.state.'" + path +
      ":user_prompt_submit:2:0']\n"
      "\t" +
      h(2, 0) +
      "\n"
      "v = 2\n" +
      h(1, 1).substr(0, h(1, 1).size() - 1) +
      "]\n"  // same text again: dropped again
      "tail = 1";
  auto out = rewrite_codex_trust_sections(text, pairs);
  ASSERT_TRUE(out.has_value());
  // The renamed (1,0) now reads as (0,0), which is also a removed header, yet it stays: matches
  // are judged on the input, not on the result.
  const std::string expected =
      "# my codex config\r\n"
      "model = \"x\"\n"
      "\n"
      "  " +
      h(0, 0) +
      "  \r\n"
      "trusted = true   # kept\n"
      "[other]\n"
      "k = 1\n" +
      h(1, 2) + " # a trailing comment: not a match\n" + "[hooks.state.'" + path +
      ":user_prompt_submit:2:0']\n"
      "\t" +
      h(1, 0) +
      "\n"
      "v = 2\n";
  EXPECT_EQ(*out, expected);
}

// An empty optional, rather than an unchanged copy, tells the caller that there is nothing to
// write.
TEST(CodexTrust, NoMatchingHeaderMeansNoRewrite) {
  auto pairs = trust_header_pairs("/h", {{0, 0, std::nullopt}});
  EXPECT_FALSE(rewrite_codex_trust_sections("[hooks.state.\"/other:user_prompt_submit:0:0\"]\nx = 1\n", pairs));
  EXPECT_FALSE(rewrite_codex_trust_sections("", pairs));
  // a removed section at the very end goes to the end of the file
  auto out = rewrite_codex_trust_sections("a = 1\n" + codex_trust_header("/h", 0, 0) + "\nx = 1\n\n# end", pairs);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "a = 1\n");
}

}  // namespace
}  // namespace ai_handoff

/*
 * These tests take a tool's configuration text through parsing, adding a hook entry under
 * hooks.UserPromptSubmit, detecting or stripping that entry, and writing the text back. Adding and
 * stripping edit the parsed document in place, so most tests compare either the exact serialized
 * text or a copy taken before the call. That copy shows that a refused or needless edit leaves the
 * document as it was. Further tests cover shell quoting of the command, trimming of arbitrary
 * bytes and the nesting limit.
 */
#include "integrations/ai_handoff/config_document.h"

#include <gtest/gtest.h>

#include <memory>

#include "integrations/ai_handoff/text.h"

namespace ai_handoff {
namespace {

// This equals what hook_command gives for the home /Users/me and the claude kind. It is passed as
// it stands whatever kind a test uses, so the kind changes the entry's other members and not this
// string.
const std::string CMD = "/Users/me/.tamblor/hooks/tamblor-hook.sh claude";

// Runs parse, add and serialize in one go. It uses EXPECT and not ASSERT because gtest's ASSERT
// macros return without a value, which a function returning a string cannot do. The conditional
// message reads error() only from a failed result.
std::string with_hook(std::optional<std::string> text, HookKind kind = HookKind::claude) {
  auto doc = parse_config(text);
  EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error());
  auto added = add_tamblor_hook(*doc, kind, CMD);
  EXPECT_TRUE(added.ok());
  return serialize_config(*doc);
}

TEST(ConfigDocument, EmptyConfigurationsGetOneGroupWithTheEntry) {
  // The comparison is byte for byte, so it fixes the member order, the two-space indent and the
  // single newline at the end.
  const std::string claude =
      "{\n"
      "  \"hooks\": {\n"
      "    \"UserPromptSubmit\": [\n"
      "      {\n"
      "        \"hooks\": [\n"
      "          {\n"
      "            \"type\": \"command\",\n"
      "            \"command\": \"/Users/me/.tamblor/hooks/tamblor-hook.sh claude\",\n"
      "            \"timeout\": 10,\n"
      "            \"async\": true\n"
      "          }\n"
      "        ]\n"
      "      }\n"
      "    ]\n"
      "  }\n"
      "}\n";
  // No text, empty text and blank text must all end in the same document. The last case finishes
  // with U+3000, which is not white space to JSON, so blank text has to be recognised by wider
  // rules than the JSON grammar's.
  for (std::optional<std::string> text : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>(" \n\t\r\n\xE3\x80\x80")}) {
    EXPECT_EQ(with_hook(text), claude);
  }
  // A codex entry carries no async member, which makes timeout the last one. That is why the
  // search expects a newline straight after 10, with no comma.
  std::string codex = with_hook(std::nullopt, HookKind::codex);
  EXPECT_EQ(codex.find("async"), std::string::npos);
  EXPECT_NE(codex.find("\"timeout\": 10\n"), std::string::npos);
}

TEST(ConfigDocument, OtherMembersAndGroupsKeepTheirOrder) {
  // The big number is above the signed 64-bit maximum of 9223372036854775807 but fits an unsigned
  // one. It has to come back digit for digit and not as a rounded floating-point value.
  const std::string text =
      R"({"z":1,"hooks":{"Stop":[{"hooks":[]}],"UserPromptSubmit":[{"hooks":[{"command":"other"}]}]},"a":[1.5,true,null,{}],"big":12345678901234567890})";
  auto doc = parse_config(text);
  ASSERT_TRUE(doc.ok());
  // The result holds a bool: true means the document was changed. The outer assertion checks that
  // value and not merely that the call succeeded.
  ASSERT_TRUE(*add_tamblor_hook(*doc, HookKind::workbuddy, CMD));
  const auto& groups = (*doc)["hooks"]["UserPromptSubmit"];
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["hooks"][0]["command"], "other");
  // Our entry gets a group of its own after the existing one and is not merged into it, so
  // positions of entries already there stay valid.
  EXPECT_EQ(groups[1]["hooks"][0]["command"], CMD);
  std::vector<std::string> keys;
  // Walks the members in stored order. A container that sorts its keys would give a, big, hooks, z
  // here and fail.
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "hooks", "a", "big"}));
  std::string out = serialize_config(*doc);
  EXPECT_NE(out.find("\"a\": [\n    1.5,\n    true,\n    null,\n    {}\n  ],\n  \"big\": 12345678901234567890\n"),
            std::string::npos)
      << out;

  // a missing UserPromptSubmit goes after the events already there
  auto other_events = parse_config(R"({"hooks":{"Stop":[]}})");
  ASSERT_TRUE(*add_tamblor_hook(*other_events, HookKind::claude, CMD));
  EXPECT_EQ((*other_events)["hooks"].begin().key(), "Stop");
  EXPECT_EQ(std::next((*other_events)["hooks"].begin()).key(), "UserPromptSubmit");
}

TEST(ConfigDocument, AnyEntryOfOursCountsAsPresent) {
  const std::string text =
      R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"command":"'/home/x y/.tamblor/hooks/tamblor-hook.sh' codex"}]}]}})";
  // The stored entry has another home, a quoted path and the codex argument, while CMD is for
  // claude. It must still be found, so the match cannot rest on equality with CMD or on the
  // requested kind.
  auto doc = parse_config(text);
  auto before = *doc;
  auto added = add_tamblor_hook(*doc, HookKind::claude, CMD);
  ASSERT_TRUE(added.ok());
  // A success holding false means there was nothing to do, which callers must tell apart from an
  // error.
  EXPECT_FALSE(*added);
  EXPECT_EQ(*doc, before);
  EXPECT_TRUE(config_has_tamblor_hook(text));

  // a command that differs in the case of one letter is not ours
  const std::string other =
      R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"command":"/h/.tamblor/hooks/Tamblor-hook.sh"}]}]}})";
  EXPECT_FALSE(config_has_tamblor_hook(other));
  auto other_doc = *parse_config(other);
  // An entry that is not ours does not block the add, so a second group is made beside it.
  EXPECT_TRUE(*add_tamblor_hook(other_doc, HookKind::claude, CMD));
}

TEST(ConfigDocument, ShapesThatCannotTakeTheHook) {
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "顶层不是 JSON 对象"},
      {"\"text\"", "顶层不是 JSON 对象"},
      {R"({"hooks":null})", "配置里的 hooks 不是对象"},
      {R"({"hooks":[]})", "配置里的 hooks 不是对象"},
      {R"({"hooks":{"UserPromptSubmit":{}}})", "配置里的 hooks.UserPromptSubmit 不是数组"},
  };
  for (const auto& [text, error] : cases) {
    auto doc = parse_config(text);
    // A wrong top level may be refused by the parser or by the add. The loop accepts either, as
    // long as the text is the expected one; the cases that do parse must fail in the add and leave
    // the document unchanged.
    if (!doc.ok()) {
      EXPECT_EQ(doc.error(), error) << text;
      continue;
    }
    auto before = *doc;
    auto added = add_tamblor_hook(*doc, HookKind::claude, CMD);
    ASSERT_FALSE(added.ok()) << text;
    EXPECT_EQ(added.error(), error);
    EXPECT_EQ(*doc, before);
    // The yes-or-no query has no error channel: text that cannot hold the hook simply counts as
    // not having it.
    EXPECT_FALSE(config_has_tamblor_hook(text));
  }
  auto broken = parse_config("{\n  \"a\": 1,\n}");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().rfind("不是合法的 JSON（", 0), 0u);
  EXPECT_NE(broken.error().find("line 3"), std::string::npos) << broken.error();
}

TEST(ConfigDocument, HookCommandQuotesThePathWhenTheShellNeedsIt) {
  // A path made only of plain characters stays bare; otherwise the whole path is put in single
  // quotes and the tool's name stays outside them. A quote inside cannot be escaped within single
  // quotes, so o'neil closes the string, adds an escaped quote and opens it again. Letters outside
  // ASCII also lead to quoting.
  const std::pair<std::string, std::string> cases[] = {
      {"/Users/me", "/Users/me/.tamblor/hooks/tamblor-hook.sh claude"},
      {"/Users/my files", "'/Users/my files/.tamblor/hooks/tamblor-hook.sh' claude"},
      {"/Users/o'neil", "'/Users/o'\\''neil/.tamblor/hooks/tamblor-hook.sh' claude"},
      {"/Users/~me", "'/Users/~me/.tamblor/hooks/tamblor-hook.sh' claude"},
      {"/Users/a@b", "'/Users/a@b/.tamblor/hooks/tamblor-hook.sh' claude"},
      {"/Users/zoë", "'/Users/zoë/.tamblor/hooks/tamblor-hook.sh' claude"},
      {"/srv/a+b:c_d-e.f", "/srv/a+b:c_d-e.f/.tamblor/hooks/tamblor-hook.sh claude"},
  };
  for (const auto& [home, command] : cases) EXPECT_EQ(hook_command(home, HookKind::claude), command);
  EXPECT_EQ(hook_command("/h", HookKind::workbuddy), "/h/.tamblor/hooks/tamblor-hook.sh workbuddy");
}

TEST(ConfigDocument, StripFollowsTheWorkedExample) {
  const std::string ours = R"({"command":"/u/.tamblor/hooks/tamblor-hook.sh codex"})";
  // The pieces join into three groups: one with only our entry, one with A, ours and B, and one
  // with C.
  auto doc = parse_config(R"({"keep":1,"hooks":{"UserPromptSubmit":[)"
                          R"({"hooks":[)" +
                          ours +
                          R"(]},)"
                          R"({"matcher":"m","hooks":[{"command":"A"},)" +
                          ours +
                          R"(,{"command":"B"}]},)"
                          R"({"hooks":[{"command":"C"}]}]},"after":2})");
  ASSERT_TRUE(doc.ok());
  auto moves = strip_hook_entries(*doc);
  ASSERT_TRUE(moves.has_value());
  using P = std::pair<std::uint64_t, std::uint64_t>;
  // Each move gives the old group and entry index, then the new pair, or nullopt for a removed
  // entry. Group 0 becomes empty and goes, so old group 1 is now 0 and old group 2 is now 1. B
  // also slides from entry 2 to 1 because ours stood before it.
  std::vector<HookEntryMove> expected = {
      {0, 0, std::nullopt}, {1, 0, P{0, 0}}, {1, 1, std::nullopt}, {1, 2, P{0, 1}}, {2, 0, P{1, 0}},
  };
  EXPECT_EQ(*moves, expected);
  // The expected text is parsed and serialized too, so layout plays no part, while member order
  // still does.
  EXPECT_EQ(serialize_config(*doc),
            serialize_config(*parse_config(
                R"({"keep":1,"hooks":{"UserPromptSubmit":[{"matcher":"m","hooks":[{"command":"A"},{"command":"B"}]},)"
                R"({"hooks":[{"command":"C"}]}]},"after":2})")));
}

TEST(ConfigDocument, StripRemovesWhatIsLeftEmptyAndKeepsOddShapes) {
  // The script path counts even in the middle of a longer shell command. Removing the entry
  // empties its group, then the event's array, then hooks itself, and each is dropped in turn
  // while a and b stay.
  auto only_ours = parse_config(
      R"({"a":1,"hooks":{"UserPromptSubmit":[{"hooks":[{"command":"x /.tamblor/hooks/tamblor-hook.sh claude && y"}]}]},"b":2})");
  auto moves = strip_hook_entries(*only_ours);
  ASSERT_TRUE(moves.has_value());
  EXPECT_EQ(moves->size(), 1u);
  EXPECT_EQ(serialize_config(*only_ours), "{\n  \"a\": 1,\n  \"b\": 2\n}\n");

  auto other_event = parse_config(
      R"({"hooks":{"Stop":[],"UserPromptSubmit":[{"hooks":[{"command":"/.tamblor/hooks/tamblor-hook.sh"}]}]}})");
  ASSERT_TRUE(strip_hook_entries(*other_event).has_value());
  // Here hooks survives because Stop is still a member, even though its array is empty.
  EXPECT_EQ(serialize_config(*other_event), "{\n  \"hooks\": {\n    \"Stop\": []\n  }\n}\n");

  // odd groups are carried through and still count for the positions
  auto odd = parse_config(
      R"({"hooks":{"UserPromptSubmit":["str",{"hooks":[]},{"nohooks":1},{"hooks":[{"command":"/.tamblor/hooks/tamblor-hook.sh"},{"command":"k"}]}]}})");
  auto odd_moves = strip_hook_entries(*odd);
  ASSERT_TRUE(odd_moves.has_value());
  using P = std::pair<std::uint64_t, std::uint64_t>;
  // The string, the empty group and the group without hooks hold indexes 0 to 2, so our entry is
  // at 3, 0 and k moves from 3, 1 to 3, 0. The group that was empty from the start stays, as only
  // groups emptied by the strip are dropped.
  EXPECT_EQ(*odd_moves, (std::vector<HookEntryMove>{{3, 0, std::nullopt}, {3, 1, P{3, 0}}}));
  EXPECT_EQ((*odd)["hooks"]["UserPromptSubmit"].size(), 4u);

  // When no entry is ours the result is nullopt and not an empty list, and the document must not
  // be touched.
  for (const char* text :
       {R"({})", R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"command":"x"}]}]}})", R"({"hooks":[]})"}) {
    auto doc = parse_config(std::string(text));
    auto before = *doc;
    EXPECT_FALSE(strip_hook_entries(*doc).has_value()) << text;
    EXPECT_EQ(*doc, before);
  }
}

// The trimmer takes any bytes: a sequence cut short at either end is no white space and is
// never read past. Each text sits in a buffer of exactly its size, so that the sanitizer
// build sees a read past it.
TEST(ConfigDocument, TrimmingIsSafeOnAnyBytes) {
  struct Case {
    std::string bytes;
    std::string trimmed;
  };
  const Case cases[] = {
      {"a \xE3\x80", "a \xE3\x80"},  // a three-byte sequence cut after two
      {"\xE3", "\xE3"},              // and after one
      {"\xE3\x80 a", "\xE3\x80 a"},
      {"\xF0\x9F\x98", "\xF0\x9F\x98"},
      {" \xE2\x80\x83x\xE2\x80\x83 ", "x"},       // EM SPACE is white space
      {"\xE2\x80\x83\xE2\x80", "\xE2\x80"},       // a cut-off EM SPACE is not
      {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},  // continuation bytes alone
      {"\xE2\x80\x83\x80", "\x80"},               // white space before a stray byte
      {"\xED\xA0\x80 ", "\xED\xA0\x80"},          // an encoded surrogate
      {"\xC2\x85\xC2\xA0", ""},                   // NEL and NO-BREAK SPACE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    auto exact = std::make_unique<char[]>(c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    const std::string_view view(exact.get(), c.bytes.size());
    EXPECT_EQ(std::string(text::trim(view)), c.trimmed);
    // Blank text is an empty document; the rest is no JSON.
    EXPECT_EQ(parse_config(std::string(view)).ok(), c.trimmed.empty());
  }
}

// A tool's configuration file nested far too deep is an unusable document, not a crash.
TEST(ConfigDocument, NestingDeeperThanTheLimitIsNoDocument) {
  // The 60000 arrays sit inside two objects and one array. A parser that recursed once per level
  // without a limit could run out of stack here.
  std::string deep = R"({"hooks":{"UserPromptSubmit":[)";
  for (int i = 0; i < 60000; ++i) deep += "[";
  for (int i = 0; i < 60000; ++i) deep += "]";
  deep += "]}}";
  auto doc = parse_config(deep);
  ASSERT_FALSE(doc.ok());
  EXPECT_NE(doc.error().find("nesting deeper than 128 levels"), std::string::npos) << doc.error();
  EXPECT_FALSE(config_has_tamblor_hook(deep));
}

}  // namespace
}  // namespace ai_handoff

#include "base/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>

#include "support/thread_cpu.h"

namespace {

namespace json = base::json;
using json::Json;

Json j(std::string_view text) { return *json::parse(text); }

// parse() and check() against nlohmann's own parser on a text without NUL bytes (which that
// parser takes for the end of the text): they accept the same texts and read the same value,
// number types included; a refusal is one short reason, the same from both.
void expect_read_as_nlohmann_reads(const std::string& text) {
  SCOPED_TRACE(testing::PrintToString(text.size() > 100 ? text.substr(0, 100) + "..." : text));
  std::optional<Json> reference;
  try {
    reference = Json::parse(text);
  } catch (const Json::exception&) {
  }
  auto ours = json::parse(text);
  auto checked = json::check(text);
  ASSERT_EQ(ours.ok(), reference.has_value()) << (ours.ok() ? "accepted" : ours.error());
  ASSERT_EQ(checked.ok(), ours.ok());
  if (ours.ok()) {
    EXPECT_EQ(*ours, *reference);
    EXPECT_EQ(ours->type(), reference->type());
    // The writer writes it as nlohmann's does, which also tells 1 from 1.0 deep inside.
    EXPECT_EQ(json::compact(*ours), reference->dump());
  } else {
    EXPECT_EQ(checked.error(), ours.error());
    EXPECT_TRUE(ours.error().starts_with("syntax error at byte ")) << ours.error();
    EXPECT_LT(ours.error().size(), 100u) << ours.error();
  }
}

TEST(JsonParse, RefusesMalformedTextAndUtf8) {
  const char* bad[] = {
      "",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "01",
      "1 2",
      "nul",
      "\"\xff\"",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",  // encoded surrogate
      "\"\\ud800\"",       // lone surrogate escape
      "\"a\x01\"",
  };
  for (const char* text : bad) {
    auto r = json::parse(text);
    EXPECT_FALSE(r.ok()) << text;
    if (!r.ok()) {
      EXPECT_EQ(r.error().find("[json.exception"), std::string::npos);
    }
  }
  auto ok = json::parse(" {\"b\":1,\"a\":[true,null,\"\xe4\xbd\xa0\"]} ");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->begin().key(), "b");  // insertion order kept
}

TEST(JsonParse, DuplicateKeysAndDepthOnRequest) {
  const std::string dup = R"({"a":1,"b":{"x":1,"x":2}})";
  EXPECT_EQ((*json::parse(dup))["b"]["x"], 2);  // by default the last wins
  auto refused = json::parse(dup, {.reject_duplicate_keys = true});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "duplicate key \"x\"");
  // The same key in sibling objects is no duplicate.
  EXPECT_TRUE(json::parse(R"([{"x":1},{"x":2}])", {.reject_duplicate_keys = true}).ok());

  EXPECT_TRUE(json::parse("[[1]]", {.max_depth = 2}).ok());
  auto deep = json::parse(R"([{"a":[1]}])", {.max_depth = 2});
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "nesting deeper than 2 levels");
  EXPECT_FALSE(json::parse(std::string(100000, '['), {.max_depth = 64}).ok());
}

// An object of `n` members "k0".."k<n-1>" (values 0..n-1), then `tail` as it stands.
std::string wide_object(std::size_t n, std::string_view tail = "") {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return text.append(tail).append("}");
}

TEST(JsonParse, RepeatedKeysOfSmallAndWideObjects) {
  // Small objects are searched, wide ones indexed: a repeated key behaves the same in both.
  for (std::size_t n : {3, 16, 17, 40, 5000}) {
    const std::string text = wide_object(n, R"(,"k2":"again")");
    auto last = json::parse(text);
    ASSERT_TRUE(last.ok()) << n;
    EXPECT_EQ(last->size(), n) << n;
    auto third = std::next(last->begin(), 2);
    EXPECT_EQ(third.key(), "k2") << n;  // the first place, the last value
    EXPECT_EQ(*third, "again") << n;
    EXPECT_EQ(std::prev(last->end()).key(), "k" + std::to_string(n - 1)) << n;
    auto refused = json::parse(text, {.reject_duplicate_keys = true});
    ASSERT_FALSE(refused.ok()) << n;
    EXPECT_EQ(refused.error(), "duplicate key \"k2\"") << n;
    EXPECT_TRUE(json::parse(wide_object(n), {.reject_duplicate_keys = true}).ok()) << n;
  }
}

TEST(JsonParse, WideObjectsTakeLinearTime) {
  // 200,000 members: read in well under a second of processor time here, where a search of
  // the members read so far for every key takes over a minute. The bound leaves room for the
  // sanitizers.
  const std::string text = wide_object(200000);
  const auto start = tamblor_test::thread_cpu();
  auto plain = json::parse(text);
  auto strict = json::parse(text, {.reject_duplicate_keys = true});
  const auto took = tamblor_test::thread_cpu() - start;
  EXPECT_LT(took, std::chrono::seconds(15));
  ASSERT_TRUE(plain.ok() && strict.ok());
  EXPECT_EQ(plain->size(), 200000u);
  EXPECT_EQ((*plain)["k199999"], 199999);
  auto args = json::ArgsDocument::parse(text);
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args->to_json(), *plain);
}

// The writer copies strings a run at a time and writes everything as nlohmann's does, malformed
// UTF-8 replaced the same way.
TEST(JsonWrite, WritesWhatNlohmannWrites) {
  std::string all_ascii;
  for (int c = 0; c < 128; ++c) all_ascii += static_cast<char>(c);
  Json mixed = Json::parse(R"({"a":[1,-2,18446744073709551615,-9223372036854775808,1.5,1e300,-0.0,0.1,true,false,null,)"
                           R"({},[],[[]],{"b":{}}],"":"x","k\"\\/":"\u0000\u001f\b\f\n\r\t\u007f \u00e9 \u4e2d \ud83d\ude00"})");
  mixed["all"] = all_ascii;
  mixed["nan"] = NAN;
  mixed["bad"] = "bad \xff mid \xe4\xbd end \xed\xa0\x80 \xf0\x9f\x98";
  Json bad_key = Json::object();
  bad_key["k\xc3"] = Json::array({"\xe4\xbd\xa0\xa0", Json::object({{"\x80", 1}})});
  Json deep = 1;
  for (int i = 0; i < 40; ++i) deep = i % 2 ? Json::array({deep, i}) : Json::object({{"d", deep}, {"e", Json::array()}});
  std::string long_text;
  for (int i = 0; i < 20000; ++i) long_text += std::string(60, 'z') + "\"\xe4\xb8\xad\n";
  const Json values[] = {mixed,
                         bad_key,
                         deep,
                         Json(long_text),
                         Json(long_text + "\xff"),
                         Json(""),
                         Json::binary({1, 2, 3}),
                         Json::object({{"b", Json::binary({4, 5}, 7)}, {"c", Json::array({Json::binary({})})}})};
  for (const auto& v : values) {
    EXPECT_EQ(json::compact(v), v.dump(-1, ' ', false, Json::error_handler_t::replace));
    EXPECT_EQ(json::pretty(v), v.dump(2, ' ', false, Json::error_handler_t::replace));
    // Strict: malformed UTF-8 is refused in nlohmann's words.
    auto strict = json::compact_strict(v);
    try {
      const std::string expected = v.dump();
      ASSERT_TRUE(strict.ok()) << strict.error();
      EXPECT_EQ(*strict, expected);
    } catch (const Json::exception& e) {
      ASSERT_FALSE(strict.ok());
      EXPECT_EQ(strict.error(), e.what());
    }
  }
}

TEST(JsonWrite, AStringAloneIsWrittenAndSizedAsInAValue) {
  std::string all_ascii;
  for (int c = 0; c < 128; ++c) all_ascii += static_cast<char>(c);
  const std::string texts[] = {"", all_ascii, "\u00e9 \xe4\xb8\xad \xf0\x9f\x98\x80", "bad \xff mid \xe4\xbd end",
                               "\xed\xa0\x80", std::string(40, '"') + std::string(40, '\n'), std::string(1, '\0')};
  for (const auto& text : texts) {
    const std::string expected = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out = "[";
    json::append_string(out, text);
    EXPECT_EQ(out, "[" + expected);
    EXPECT_EQ(json::string_size(text), expected.size()) << expected;
  }
}

TEST(JsonWrite, PrettyUsesTwoSpacesAndKeepsOrder) {
  Json v = Json::object();
  v["z"] = 1;
  v["a"] = Json::array({"\xe4\xbd\xa0", true});
  EXPECT_EQ(json::pretty(v), "{\n  \"z\": 1,\n  \"a\": [\n    \"\xe4\xbd\xa0\",\n    true\n  ]\n}");
  EXPECT_EQ(json::compact(v), "{\"z\":1,\"a\":[\"\xe4\xbd\xa0\",true]}");
  EXPECT_EQ(json::compact(Json("bad \xff")), "\"bad \xef\xbf\xbd\"");
}

TEST(JsonDecode, UnsignedIntegersTable) {
  struct Case {
    const char* text;
    const char* u64;
    const char* u32;
  };
  // Empty reason = accepted.
  const Case cases[] = {
      {"0", "", ""},
      {"-0", "", ""},
      {"4294967295", "", ""},
      {"4294967296", "", "invalid value: integer 4294967296, expected u32"},
      {"18446744073709551615", "", "invalid value: integer 18446744073709551615, expected u32"},
      {"-1", "invalid value: integer -1, expected u64", "invalid value: integer -1, expected u32"},
      {"1.5", "invalid type: floating point 1.5, expected u64", "invalid type: floating point 1.5, expected u32"},
      {"1.0", "invalid type: floating point 1.0, expected u64", "invalid type: floating point 1.0, expected u32"},
      {"1e3", "invalid type: floating point 1000.0, expected u64", "invalid type: floating point 1000.0, expected u32"},
      {"\"1\"", "invalid type: string \"1\", expected u64", "invalid type: string \"1\", expected u32"},
      {"null", "invalid type: null, expected u64", "invalid type: null, expected u32"},
      {"true", "invalid type: boolean true, expected u64", "invalid type: boolean true, expected u32"},
      {"[]", "invalid type: sequence, expected u64", "invalid type: sequence, expected u32"},
      {"{}", "invalid type: map, expected u64", "invalid type: map, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = j(c.text);
    auto a = json::decode_u64(v);
    EXPECT_EQ(a.ok() ? "" : a.error(), std::string(c.u64));
    auto b = json::decode_u32(v);
    EXPECT_EQ(b.ok() ? "" : b.error(), std::string(c.u32));
  }
  EXPECT_EQ(*json::decode_u64(j("18446744073709551615")), UINT64_MAX);
  EXPECT_FALSE(json::decode_u64(j("18446744073709551616")).ok());  // beyond u64: a float
  EXPECT_EQ(json::decode_usize(j("-1")).error(), "invalid value: integer -1, expected usize");
}

TEST(JsonDecode, OtherTypes) {
  EXPECT_EQ(*json::decode_string(j("\"x\"")), "x");
  EXPECT_EQ(json::decode_string(j("5")).error(), "invalid type: integer 5, expected a string");
  EXPECT_EQ(json::decode_bool(j("\"true\"")).error(), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(*json::decode_bool(j("false")), false);

  EXPECT_EQ(*json::decode_bytes(j("[0,255,7]")), (std::vector<std::uint8_t>{0, 255, 7}));
  EXPECT_EQ(json::decode_bytes(j("{}")).error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(json::decode_bytes(j("[1,256]")).error(), "invalid value: integer 256, expected u8");
  EXPECT_EQ(json::decode_bytes(j("[1,\"2\"]")).error(), "invalid type: string \"2\", expected u8");

  EXPECT_EQ(*json::decode_string_array(j("[\"a\",\"b\"]")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(json::decode_string_array(j("[\"a\",1]")).error(), "invalid type: integer 1, expected a string");

  Json null = nullptr;
  EXPECT_FALSE(json::decode_optional_string(nullptr)->has_value());
  EXPECT_FALSE(json::decode_optional_string(&null)->has_value());
  Json five = 5;
  EXPECT_EQ(json::decode_optional_string(&five).error(), "invalid type: integer 5, expected a string");
  EXPECT_EQ(**json::decode_optional_u64(&five), 5u);

  constexpr std::string_view kinds[] = {"email", "password", "other"};
  EXPECT_EQ(*json::decode_enum(j("\"password\""), kinds, "InputKind"), "password");
  EXPECT_EQ(json::decode_enum(j("\"Email\""), kinds, "InputKind").error(),
            "unknown variant `Email`, expected one of `email`, `password`, `other`");
  EXPECT_EQ(json::decode_enum(j("1"), kinds, "InputKind").error(), "invalid type: integer 1, expected enum InputKind");
}

TEST(JsonDecode, RecordFields) {
  auto rec = j(R"({"name":"a.png","size":"12","note":null})");
  ASSERT_TRUE(json::expect_object(rec, "UploadMetadata").ok());
  EXPECT_EQ(json::expect_object(j("[]"), "UploadMetadata").error(),
            "invalid type: sequence, expected struct UploadMetadata");
  EXPECT_EQ(*json::decode_field(rec, "name", json::decode_string), "a.png");
  EXPECT_EQ(json::decode_field(rec, "size", json::decode_u64).error(), "invalid type: string \"12\", expected u64");
  EXPECT_EQ(json::decode_field(rec, "kind", json::decode_string).error(), "missing field `kind`");
  EXPECT_FALSE(json::decode_optional_field(rec, "note", json::decode_string)->has_value());
  EXPECT_FALSE(json::decode_optional_field(rec, "gone", json::decode_u64)->has_value());
}

// The byte reader and the checker against the parser on `text`: nothing when it is not
// JSON, else whether it is a byte array.
std::optional<bool> bytes_as_the_parser_reads_them(const std::string& text) {
  auto dom = json::parse(text);
  EXPECT_EQ(json::check(text).ok(), dom.ok());
  auto fast = json::parse_bytes(text);
  if (!dom) {
    EXPECT_FALSE(fast.ok());
    return std::nullopt;
  }
  auto slow = json::decode_bytes(*dom);
  EXPECT_EQ(fast.ok(), slow.ok());
  if (fast.ok() && slow.ok()) {
    EXPECT_EQ(*fast, *slow);
  } else if (!fast.ok() && !slow.ok()) {
    EXPECT_EQ(fast.error(), slow.error());
  }
  return slow.ok();
}

TEST(JsonBytes, FastPathAgreesWithTheDom) {
  const char* texts[] = {
      "[]",
      " [ 0 , 1 ,255 ] ",
      "[10,20]",
      "[1,256]",
      "[1,-1]",
      "[1,1.0]",
      "[01]",
      "[1,]",
      "[1 2]",
      "[1,\"a\"]",
      "[[1]]",
      "{}",
      "[1",
      "[1e2]",
      "[0]x",
      // Long enough for the word-wise scan, each fault in its middle.
      "[1,22,255,0,9,10,99,100,199,200,249,250,254,7,0]",
      "[1,2,3,256,5,6,7,8]",
      "[1,2,03,4,5,6,7,8]",
      "[1,2,00,4,5,6,7,8]",
      "[1,2, 3,4 ,5,6,7,8]",
      "[1,2,3.5,4,5,6,7,8]",
      "[1,2,-3,4,5,6,7,8]",
      "[1,2,1e2,4,5,6,7,8]",
      "[1,2,,4,5,6,7,8]",
      "[1,2,1000,4,5,6,7,8]",
      "[1,2,3,4,5,6,7,8,]",
      "[1,2,3,4,5,6,7,8,9]]",
      "[1,2,x,4,5,6,7,8]",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    bytes_as_the_parser_reads_them(text);
  }
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  auto text = json::encode_bytes(all);
  EXPECT_EQ(text, json::compact(Json(all)));
  EXPECT_EQ(*json::parse_bytes(text), all);
  EXPECT_EQ(json::encode_bytes({}), "[]");
}

TEST(ArgsDocument, KeepsByteArraysCompactAndOtherMembersAsJson) {
  auto doc =
      json::ArgsDocument::parse(R"({"generation":7, "id":"a\u00e9", "bytes":[1, 2,3], "big":[1,300], "hooks":["x"],)"
                                R"( "empty":[], "nested":{"k":[1]}, "f":1.0})");
  ASSERT_TRUE(doc.ok()) << doc.error();
  ASSERT_TRUE(doc->is_object());
  ASSERT_EQ(doc->members().size(), 8u);
  EXPECT_EQ(doc->members()[1].key(), "id");
  EXPECT_EQ(*json::decode_string(*doc->find("id")), "a\xc3\xa9");

  const auto* bytes = doc->member("bytes");
  ASSERT_TRUE(bytes && bytes->holds_bytes());
  EXPECT_EQ(*json::decode_bytes(*bytes), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(bytes->json(), Json::array({1, 2, 3}));

  const auto* big = doc->member("big");
  ASSERT_TRUE(big && !big->holds_bytes());
  EXPECT_EQ(json::decode_bytes(*big).error(), "invalid value: integer 300, expected u8");
  EXPECT_EQ(*json::decode_string_array(*doc->find("hooks")), std::vector<std::string>{"x"});
  EXPECT_EQ(*json::decode_string_array(*doc->find("empty")), std::vector<std::string>{});
  EXPECT_FALSE(json::decode_u64(*doc->find("f")).ok());
  EXPECT_EQ(doc->find("missing"), nullptr);

  // The whole document reads back as the DOM parser would have built it.
  auto text = std::string(R"({"a":[1,2],"b":{"c":[3]},"d":"e"})");
  EXPECT_EQ(json::ArgsDocument::parse(text)->to_json(), j(text));
}

TEST(ArgsDocument, StrictLikeTheDomParser) {
  const char* bad[] = {
      "{",     "{\"a\":}",         "{\"a\":1,}",   "{\"a\":1} x",    "{\"a\" 1}",  "{\"a\":[1,2}",
      "{a:1}", "{\"a\":\"\xff\"}", "{\"\xff\":1}", "{\"a\":[1,2,]}", "{\"a\":01}", "{\"a\":[1]]}",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(json::ArgsDocument::parse(text).ok()) << text;
    EXPECT_FALSE(json::parse(text).ok()) << text;
    EXPECT_FALSE(json::check(text).ok()) << text;
  }
  auto last = json::ArgsDocument::parse(R"({"a":[1],"a":"x"})");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->members().size(), 1u);
  EXPECT_EQ(*last->find("a"), "x");
  EXPECT_FALSE(json::ArgsDocument::parse(R"({"a":[1],"a":"x"})", {.reject_duplicate_keys = true}).ok());
  EXPECT_FALSE(json::ArgsDocument::parse(R"({"a":{"b":[1]}})", {.max_depth = 2}).ok());
  EXPECT_TRUE(json::ArgsDocument::parse(R"({"a":{"b":1}})", {.max_depth = 2}).ok());
  EXPECT_FALSE(json::ArgsDocument::parse(R"({"a":[1]})", {.max_depth = 1}).ok());

  auto not_object = json::ArgsDocument::parse(" [1,2] ");
  ASSERT_TRUE(not_object.ok());
  EXPECT_FALSE(not_object->is_object());
  EXPECT_EQ(not_object->find("a"), nullptr);
  EXPECT_EQ(not_object->to_json(), Json::array({1, 2}));
}

// The text is read by its length: a NUL byte is no end of the text for any reader.
TEST(JsonParse, NulBytesAreRefusedByEveryPath) {
  using namespace std::string_literals;
  const std::string texts[] = {
      "{\"a\":1}\0garbage"s,
      "{\"a\":0\0x}"s,
      "{\"version\":\"1.0.0\"}\0{\"version\":\"9.9.9\"}"s,
      "[1,2]\0"s,
      "\0"s,
      "\"a\0b\""s,
      "{\"a\0\":1}"s,
      "{\"a\":[1,\0]}"s,
      "{\"a\":\"\\\0\"}"s,
      "1\0"s,
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(json::parse(text).ok());
    EXPECT_FALSE(json::parse(text, {.reject_duplicate_keys = true}).ok());
    EXPECT_FALSE(json::ArgsDocument::parse(text).ok());
    EXPECT_FALSE(json::parse_bytes(text).ok());
    EXPECT_FALSE(json::check(text).ok());
  }
  EXPECT_EQ(json::parse("{\"a\":1}\0garbage"s).error(), "syntax error at byte 7: unexpected NUL byte");
  EXPECT_EQ(json::check("{\"a\":1}\0garbage"s).error(), "syntax error at byte 7: unexpected NUL byte");
  // Escaped, it is an ordinary character.
  EXPECT_EQ(*json::parse(R"({"a":"x\u0000y"})"), Json({{"a", "x\0y"s}}));
}

// Outside text may nest only so deep; nothing that reads it recurses past that.
TEST(JsonParse, NestingStopsAtTheLimitOnEveryPath) {
  auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "{\"a\":";
    return s + "1" + std::string(n, '}');
  };
  const std::string refusal = "nesting deeper than 128 levels";
  for (const auto& [deepest, too_deep] : {std::pair{arrays(128), arrays(129)}, std::pair{objects(128), objects(129)}}) {
    EXPECT_TRUE(json::parse(deepest).ok());
    EXPECT_TRUE(json::ArgsDocument::parse(deepest).ok());
    EXPECT_EQ(json::parse(too_deep).error(), refusal);
    EXPECT_EQ(json::parse(too_deep, {.reject_duplicate_keys = true}).error(), refusal);
    EXPECT_EQ(json::ArgsDocument::parse(too_deep).error(), refusal);
    EXPECT_FALSE(json::parse_bytes(too_deep).ok());
    EXPECT_TRUE(json::check(deepest).ok());
    EXPECT_EQ(json::check(too_deep).error(), refusal);
  }
  // A page message or a file nested 100,000 deep, closed or not, with brackets in strings
  // that do not count.
  for (const std::string& huge :
       {arrays(100000), std::string(100000, '['), objects(100000), "{\"b\":\"[[[[\"," + objects(100000).substr(1)}) {
    EXPECT_FALSE(json::parse(huge).ok());
    EXPECT_FALSE(json::ArgsDocument::parse(huge).ok());
    EXPECT_FALSE(json::check(huge).ok());
  }
  EXPECT_TRUE(json::parse("[\"" + std::string(1000, '[') + "\"]").ok());
  // A caller cannot lift the limit: 0 and larger numbers are the limit itself.
  EXPECT_EQ(json::parse(arrays(129), {.max_depth = 0}).error(), refusal);
  EXPECT_EQ(json::parse(arrays(129), {.max_depth = 100000}).error(), refusal);
}

TEST(ArgsDocument, AgreesWithTheDomParserOnAByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  auto whole = json::ArgsDocument::parse(bom + R"({"a":[1],"b":2})");
  ASSERT_TRUE(whole.ok()) << whole.error();
  ASSERT_TRUE(whole->is_object());
  EXPECT_EQ(whole->to_json(), j(bom + R"({"a":[1],"b":2})"));
  // Inside the text a byte order mark is no white space and no value.
  for (const std::string& text : {R"({"a":)" + bom + "1}", R"({"a": )" + bom + "[1]}", " " + bom + "{}"}) {
    EXPECT_FALSE(json::parse(text).ok()) << text;
    EXPECT_FALSE(json::ArgsDocument::parse(text).ok()) << text;
    EXPECT_FALSE(json::check(text).ok()) << text;
  }
  EXPECT_TRUE(json::check(bom + R"({"a":[1],"b":2})").ok());
}

// The checker decides alone only what is plain; everything else it leaves to the parser.
TEST(JsonCheck, AcceptsExactlyWhatTheParserAccepts) {
  const std::string texts[] = {
      "0",
      "-0",
      "-",
      "01",
      "1.",
      ".5",
      "1e5",
      "1E+5",
      "1e",
      "1e400",
      "-1e400",
      "1e-400",
      "123456789012345678",
      "1234567890123456789012",
      "18446744073709551616",
      "-9223372036854775809",
      "1.5.3",
      "[1-2]",
      "truex",
      "[nul]",
      R"("\u00e9")",
      R"("\ud83d\ude00")",
      R"("\ud83d")",
      R"("\ude00")",
      R"("\x")",
      "\"\xc3\xa9\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"a\tb\"",
      R"("a\tb")",
      "\"\x7f\"",
      "[1,]",
      "[,1]",
      "{\"a\" : 1 ,}",
      " {\"a\":[1, 2.5, \"x\", null, true, {}]} ",
      "[] []",
      "",
      " ",
      "{\"\":{\"\":[]}}",
      R"({"a":1,"a":2})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(json::check(text).ok(), json::parse(text).ok());
    EXPECT_EQ(json::check(text, {.reject_duplicate_keys = true}).ok(),
              json::parse(text, {.reject_duplicate_keys = true}).ok());
    expect_read_as_nlohmann_reads(text);
  }
  EXPECT_EQ(json::check(R"({"a":1,"a":2})", {.reject_duplicate_keys = true}).error(), R"(duplicate key "a")");
}

// For a file a person edits, a refusal says where by line and column.
TEST(JsonParse, ReasonsNameTheLineAndColumnOnRequest) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\n  \"a\": 1,\n}", "syntax error at line 3, column 1: expected a string key"},
      {"[1,\n 2,\n \"x\x01\"]", "syntax error at line 3, column 4: unescaped control character"},
      {"nul", "syntax error at line 1, column 1: expected a value"},
      {"\n\n  [1e999]", "syntax error at line 3, column 4: number out of range"},
  };
  for (const auto& [text, reason] : cases) {
    EXPECT_EQ(json::parse(text, {.lines_and_columns = true}).error(), reason) << text;
    EXPECT_EQ(json::check(text, {.lines_and_columns = true}).error(), reason) << text;
  }
  EXPECT_EQ(json::parse("{\n  \"a\": 1,\n}").error(), "syntax error at byte 12: expected a string key");
}

// Numbers are read with nlohmann's choice of type: unsigned, signed, or a double once they do
// not fit (and refused once the double is not finite).
TEST(JsonParse, NumbersTakeNlohmannsTypesAndValues) {
  const std::string texts[] = {
      "0",
      "-0",
      "7",
      "-7",
      "999999999999999999",
      "-999999999999999999",
      "1234567890123456789",
      "-1234567890123456789",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "99999999999999999999999",
      "1" + std::string(400, '0'),
      "-1" + std::string(400, '0'),
      "0." + std::string(400, '0') + "1",
      "1." + std::string(400, '9'),
      "0.1",
      "-0.0",
      "1.5e300",
      "1e308",
      "1.8e308",
      "-1.8e308",
      "4.9e-324",
      "2e-324",
      "-1e-400",
      "1E+2",
      "1e-2",
      "00",
      "-00",
      "+1",
      "--1",
      "1.e5",
      "1e+",
      "1e-",
      "1ee5",
      "0x10",
      "1_000",
      "Infinity",
      "NaN",
      "[-]",
      "[1.5,-0,2e2,18446744073709551616]",
      "{\"n\":-1e-400}",
  };
  for (const auto& text : texts) expect_read_as_nlohmann_reads(text);
  EXPECT_TRUE(j("-0").is_number_integer());
  EXPECT_TRUE(j("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(j("18446744073709551616").is_number_float());
  EXPECT_EQ(json::parse("[1,1e400]").error(), "syntax error at byte 3: number out of range");
}

// Strings are read a run of bytes at a time; whatever a string holds, and wherever it stands
// against the blocks of that scan, they are read as nlohmann's parser reads them.
TEST(JsonStrings, ReadAsNlohmannReadsThem) {
  const std::string cases[] = {
      // Escapes of every kind, surrogate pairs among them.
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u0041\u00e9\u00C9\u4e2d\uffff\u0000\u001f")",
      R"("\ud83d\ude00\uD83D\uDE00\ud800\udc00\udbff\udfff")",
      // Lone and broken surrogates.
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800x")",
      R"("\ud800\u0041")",
      R"("\ud800\ud800")",
      R"("\ude00\ud83d")",
      R"("\ud800\n")",
      R"("\ud800\u12")",
      R"("\ud800\")",
      // Malformed escapes.
      R"("\x")",
      R"("\u12")",
      R"("\u12g4")",
      R"("\U0041")",
      R"("\u")",
      R"("\")",
      "\"\\\xc3\xa9\"",
      // UTF-8: the first and last character of each length, then overlong forms, encoded
      // surrogates, code points past U+10FFFF, stray and missing continuation bytes.
      "\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"",
      "\"\xc0\xaf\"",
      "\"\xc1\xbf\"",
      "\"\xe0\x80\xaf\"",
      "\"\xe0\x9f\xbf\"",
      "\"\xf0\x8f\xbf\xbf\"",
      "\"\xed\xa0\x80\"",
      "\"\xed\xbf\xbf\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"",
      "\"\xf8\x88\x80\x80\x80\"",
      "\"\xfe\xff\"",
      "\"\x80\"",
      "\"a\xbf\"",
      "\"\xe4\xbd\"",
      "\"\xe4\xbdx\"",
      "\"\xf0\x9f\x98\"",
      "\"\xc3\xa9\x80\"",
      "\"\xe4\xbd",
      // Control characters as they stand; DEL is none.
      "\"\x01\"",
      "\"\x1f\"",
      "\"a\tb\"",
      "\"a\nb\"",
      "\"\x7f\"",
      // Not closed.
      "\"abc",
      "\"",
      "\"abc\\\"",
  };
  for (const auto& text : cases) {
    expect_read_as_nlohmann_reads(text);
    expect_read_as_nlohmann_reads("{" + text + ":[" + text + "]}");
  }
  // The closing quote, an escape, a character of more bytes or a fault at each place around
  // the ends of the first blocks, and the text ending there.
  const std::string tails[] = {"",         "\\n",       "\\u00e9", "\\ud83d\\ude00", "\xc3\xa9", "\xe4\xbd\xa0",
                               "\xf0\x9f\x98\x80", "\x01", "\xe4\xbd", "\xff",            "\\"};
  for (std::size_t n = 0; n <= 40; ++n) {
    for (const auto& tail : tails) {
      const std::string string = "\"" + std::string(n, 'a') + tail;
      expect_read_as_nlohmann_reads(string + "\"");
      expect_read_as_nlohmann_reads(string);
      expect_read_as_nlohmann_reads("[" + string + "\",1]");
    }
  }
  // Long runs with an escape or a fault at their end, and long texts in Chinese.
  std::string han;
  for (int i = 0; i < 200000; ++i) han += "\xe4\xb8\xad";
  const std::string run(1 << 20, 'a');
  for (const std::string& content : {run + "\\u00e9", run + "\\\"", run + "\x01", han + "\\n" + run + han, han + "\xed\xa0\x80"})
    expect_read_as_nlohmann_reads("{\"x\":\"" + content + "\"}");
}

// A string's end, found by its quotes and backslashes alone.
TEST(JsonStrings, EndsAreFoundByQuotesAndBackslashes) {
  constexpr auto npos = std::string_view::npos;
  struct Case {
    std::string text;
    std::size_t end;
  };
  std::vector<Case> cases = {
      {R"("abc")", 5}, {R"("a\"b")", 6}, {R"("a\\")", 5}, {R"("abc)", npos}, {R"("a\)", npos}, {R"("a\")", npos},
      {R"(""x")", 2},
  };
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string run(n, 'a');
    cases.push_back({"\"" + run + "\"tail\"", n + 2});
    cases.push_back({"\"" + run + "\\\"\"", n + 4});
    cases.push_back({"\"" + run + "\\", npos});
    cases.push_back({"\"" + run, npos});
  }
  for (const auto& c : cases) EXPECT_EQ(json::string_end(c.text, 0), c.end) << c.text;
  EXPECT_EQ(json::string_end(R"(x:"ab")", 2), 6u);
}

// Long byte arrays are read many characters at a time: every reader agrees with the parser
// whatever stands where, so each fault is tried at every place of a long array.
TEST(JsonBytes, LongArraysAgreeWithTheParserWhereverAFaultStands) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 70; ++i) bytes.push_back(static_cast<std::uint8_t>((i * 97 + 13) % 256));
  bytes.insert(bytes.end(), {0, 0, 0, 5, 0, 255, 100, 9, 10, 99});
  const std::string base = json::encode_bytes(bytes);
  ASSERT_GT(base.size(), 200u);
  std::vector<std::string> texts = {base, " " + base + " ", base.substr(0, base.size() - 1) + " ]"};
  for (std::size_t i = 1; i + 1 < base.size(); ++i) {
    for (const char* insert : {"0", "9", ",", " ", ".5", "e1", "-", "\"", "]", "\0"}) {
      std::string t = base;
      t.insert(i, insert, std::char_traits<char>::length(insert) + (insert[0] == '\0'));
      texts.push_back(std::move(t));
    }
    for (char replace : {'0', ',', ' ', 'x', '['}) {
      std::string t = base;
      t[i] = replace;
      texts.push_back(std::move(t));
    }
  }
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const auto bytes = bytes_as_the_parser_reads_them(text);
    if (!bytes) continue;
    if (*bytes) {
      // ... read on the fast path, not by the parser it falls back to (which alone takes a "-0").
      auto doc = json::ArgsDocument::parse(R"({"a":)" + text + "}");
      ASSERT_TRUE(doc.ok());
      EXPECT_EQ(doc->member("a")->holds_bytes(), text.find('-') == std::string::npos);
    }
    // A member's text ends where the value does, brackets in strings included.
    const std::string object = R"({"a":)" + text + R"(,"b":"]}[{","c":1})";
    auto members = json::object_members(object);
    ASSERT_TRUE(members.ok()) << members.error();
    ASSERT_EQ(members->size(), 3u);
    EXPECT_EQ((*members)[0].value,
              text.substr(text.find_first_not_of(' '), text.find_last_not_of(' ') + 1 - text.find_first_not_of(' ')));
    EXPECT_EQ((*members)[1].value, R"("]}[{")");
  }
  const std::string brackets_in_string = R"({"a":[")" + std::string(100, 'x') + R"(]}",1],"b":2})";
  EXPECT_EQ(json::object_members(brackets_in_string)->at(1).value, "2");
}

TEST(JsonCheck, ObjectMembersAreDelimitedInTheirText) {
  const std::string text = R"( {"b" : [1, 2], "\u0061":{"x":"}"}, "b":"last", "c":null} )";
  ASSERT_TRUE(json::check(text).ok());
  auto members = json::object_members(text);
  ASSERT_TRUE(members.ok()) << members.error();
  ASSERT_EQ(members->size(), 3u);
  // A repeated key keeps its first place and takes its last value, as the tree does, and
  // is marked (only at this level: "x" is a member of a member).
  EXPECT_EQ((*members)[0].key, "b");
  EXPECT_EQ((*members)[0].value, R"("last")");
  EXPECT_TRUE((*members)[0].repeated);
  EXPECT_FALSE((*members)[1].repeated || (*members)[2].repeated);
  EXPECT_EQ((*members)[1].key, "a");
  EXPECT_EQ((*members)[1].value, R"({"x":"}"})");
  EXPECT_EQ((*members)[2].value, "null");
  EXPECT_EQ(json::object_members("{}")->size(), 0u);
  for (const char* not_object : {"[1]", "\"{}\"", "1"}) EXPECT_FALSE(json::object_members(not_object).ok());
}

// A reason quotes outside input only up to a short cap, cut where a character ends.
TEST(JsonDecode, ReasonsQuoteLongInputOnlyInPart) {
  const std::string long_text = std::string(62, 'a') + "\xc3\xa9\xc3\xa9" + std::string(1u << 20, 'b');
  auto as_number = json::decode_u64(Json(long_text));
  ASSERT_FALSE(as_number.ok());
  EXPECT_EQ(as_number.error(), "invalid type: string \"" + std::string(61, 'a') + "\xe2\x80\xa6\", expected u64");
  constexpr std::string_view allowed[] = {"x"};
  auto as_enum = json::decode_enum(Json(long_text), allowed, "Kind");
  ASSERT_FALSE(as_enum.ok());
  EXPECT_LT(as_enum.error().size(), 128u);
  EXPECT_EQ(json::decode_u64(Json("1")).error(), "invalid type: string \"1\", expected u64");
  EXPECT_EQ(json::clip("short"), "short");
}

// A clipped text holds at most the bound, its ellipsis included, and ends where a character
// ends.
TEST(JsonClip, TheBoundCountsTheEllipsisAndCutsBetweenCharacters) {
  const std::string dots = "\xe2\x80\xa6", e_acute = "\xc3\xa9", han = "\xe4\xb8\xad", face = "\xf0\x9f\x98\x80";
  struct Case {
    std::string text;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"abcdef", 6, "abcdef"},                     // exactly at the bound
      {"abcdefg", 6, "abc" + dots},                // one over
      {"ab" + e_acute + "cdef", 6, "ab" + dots},   // a 2-byte character across the cut
      {"a" + han + "bcd", 6, "a" + dots},          // a 3-byte character across the cut
      {face + "abc", 6, dots},                     // a 4-byte character across the cut
      {han + han, 6, han + han},                   // characters that fill the bound
      {han + han + "x", 6, han + dots},            // and one more byte
      {"abc" + han + "x", 6, "abc" + dots},        // the cut falls where a character begins
      {"abcd", 3, dots},                           // room for the ellipsis alone
      {"abcd", 2, "ab"},                           // no room for it: the cut alone
      {e_acute + "a", 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::clip(c.text, c.max), c.out) << c.text << " in " << c.max;

  // Every bound, over a text of 1- to 4-byte characters.
  const std::string mixed = "a" + e_acute + han + face + "b" + face + han + e_acute + "c";
  for (std::size_t max = 0; max <= mixed.size() + 1; ++max) {
    const std::string out = json::clip(mixed, max);
    EXPECT_LE(out.size(), max) << max;
    if (max >= mixed.size()) {
      EXPECT_EQ(out, mixed);
      continue;
    }
    const bool marked = out.size() >= dots.size() && out.compare(out.size() - dots.size(), dots.size(), dots) == 0;
    EXPECT_EQ(marked, max >= dots.size()) << max;
    const std::string kept = marked ? out.substr(0, out.size() - dots.size()) : out;
    EXPECT_EQ(mixed.compare(0, kept.size(), kept), 0) << max;
    EXPECT_NE(static_cast<unsigned char>(mixed[kept.size()]) & 0xC0, 0x80) << "cut inside a character at " << max;
  }
}

}  // namespace

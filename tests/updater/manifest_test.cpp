/*
 * Checks how a release manifest is read, compared with the running version and searched for a
 * package. Parsing turns the JSON text into typed fields plus the raw document, is_newer decides
 * whether the version counts as an update, and select_package works on raw JSON with an ordered
 * list of platform keys. Most tests are tables of inputs with the expected result, so a new rule
 * usually means a new row.
 */
#include "config/updater/manifest.h"

#include <gtest/gtest.h>

namespace {

using namespace updater;

base::SemVer running() { return *base::SemVer::parse("0.6.1"); }

TEST(Manifest, OffersOnlyVersionsAboveTheRunningOne) {
  struct Case {
    const char* version;
    bool offered;
  };
  // 0.6.2-beta.1 is offered although it is a pre-release, because it ranks below 0.6.2 but above
  // 0.6.1. 0.10.0 is offered because 10 is greater than 6, while a text comparison would put "1"
  // before "6".
  for (const auto& c : std::vector<Case>{
           {"0.6.1", false},
           {"0.6.0", false},
           {"0.5.9", false},
           {"0.6.1-beta.1", false},  // a pre-release ranks below its release
           {"0.6.2-beta.1", true},
           {"0.6.2", true},
           {"0.10.0", true},  // numbers, not text
           {"1.0.0", true},
           {"0.6.1+build.7", true},  // build metadata ranks last, above none
       }) {
    auto m = parse_manifest(std::string(R"({"version":")") + c.version + R"(","url":"https://x/p","signature":"s"})");
    ASSERT_TRUE(m.ok()) << c.version << ": " << m.error();
    EXPECT_EQ(is_newer(m->version, running()), c.offered) << c.version;
  }
}

TEST(Manifest, ReadsItsFieldsAndKeepsTheRest) {
  // Without a version key the name supplies the version. The second manifest below has both, and
  // there version wins.
  auto m = parse_manifest(
      R"({"name":"0.7.0","notes":"Fixes","pub_date":"2026-12-01T08:00:00Z","minVersion":"0.6.0","urgency":"critical"})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->version_text, "0.7.0");
  EXPECT_EQ(m->notes, "Fixes");
  EXPECT_EQ(m->pub_date, "2026-12-01T08:00:00Z");
  // Fields the parser has no member for, such as urgency, stay reachable through raw.
  EXPECT_EQ(m->raw["urgency"], "critical");
  EXPECT_EQ(m->raw.begin().key(), "name");  // as read, order kept

  // A null for an optional field counts as absent, while a value of the wrong type, such as the
  // number 5 for notes further down, makes the whole manifest invalid.
  auto plain = parse_manifest(R"({"version":"0.7.0","name":"ignored","notes":null})");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->version_text, "0.7.0");
  EXPECT_FALSE(plain->notes.has_value());
  EXPECT_FALSE(plain->pub_date.has_value());

  for (const char* bad : {"", "[]", "\"0.7.0\"", "{}", R"({"version":7})", R"({"version":"v0.7.0"})",
                          R"({"version":"0.7"})", R"({"version":"0.7.0","notes":5})",
                          R"({"version":"0.7.0","pub_date":{}})", R"({"version":"0.7.0"} trailing)"}) {
    EXPECT_FALSE(parse_manifest(bad).ok()) << bad;
  }
  // The manifest is read by its length: what follows a NUL is not ignored.
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal; without it the string would end at the NUL and
  // the second object would never reach the parser.
  const std::string smuggled = "{\"version\":\"1.0.0\"}\0{\"version\":\"9.9.9\"}"s;
  auto nul = parse_manifest(smuggled);
  ASSERT_FALSE(nul.ok()) << nul->version_text;
  // The first object is 19 bytes long, positions 0 to 18, so the NUL stands at byte 19.
  EXPECT_EQ(nul.error(), "the release manifest is not JSON: syntax error at byte 19: unexpected NUL byte");
}

TEST(Manifest, ChoosesThePackageByPlatformKey) {
  // The order is the order of preference: the key with the package kind is tried before the bare
  // one.
  EXPECT_EQ(platform_keys(), (std::vector<std::string>{"linux-x86_64-tar", "linux-x86_64"}));
  struct Case {
    const char* name;
    const char* json;
    const char* url;  // nullptr: no package
  };
  // The rows fix the search order: kinded key, bare key, then the top level. An entry counts only
  // if it has both a url that is a string and a signature; one without a signature is passed over
  // and the search goes on to the next key.
  for (
      const auto& c : std::vector<Case>{
          {"kinded key first",
           R"({"platforms":{"linux-x86_64":{"url":"https://b","signature":"s"},"linux-x86_64-tar":{"url":"https://k","signature":"s"}}})",
           "https://k"},
          {"bare key alone", R"({"platforms":{"linux-x86_64":{"url":"https://b","signature":"s"}}})", "https://b"},
          {"kinded entry without signature",
           R"({"platforms":{"linux-x86_64-tar":{"url":"https://k"},"linux-x86_64":{"url":"https://b","signature":"s"}}})",
           "https://b"},
          {"top level serves every platform", R"({"url":"https://t","signature":"s"})", "https://t"},
          {"platform entry before the top level",
           R"({"url":"https://t","signature":"s","platforms":{"linux-x86_64":{"url":"https://b","signature":"s"}}})",
           "https://b"},
          {"other platforms only",
           R"({"platforms":{"darwin-x86_64":{"url":"https://d","signature":"s"},"windows-x86_64":{"url":"https://w","signature":"s"}}})",
           nullptr},
          {"entry that is not an object", R"({"platforms":{"linux-x86_64":"https://b"}})", nullptr},
          {"url that is not a string", R"({"platforms":{"linux-x86_64":{"url":1,"signature":"s"}}})", nullptr},
          {"top-level url without signature", R"({"url":"https://t"})", nullptr},
      }) {
    // These documents have no version, since select_package looks only at the addresses and
    // signatures.
    auto raw = base::json::Json::parse(c.json);
    auto p = select_package(raw, platform_keys());
    if (c.url) {
      ASSERT_TRUE(p.ok()) << c.name << ": " << p.error();
      EXPECT_EQ(p->url, c.url) << c.name;
    } else {
      ASSERT_FALSE(p.ok()) << c.name;
      // The error lists the keys in the order they were tried, so a user can see what the feed
      // lacks.
      EXPECT_NE(p.error().find("(tried linux-x86_64-tar, linux-x86_64)"), std::string::npos) << p.error();
    }
  }
}

TEST(Manifest, OnlyHttpsAddressesCount) {
  EXPECT_TRUE(is_https_url("https://download.tamblor.com/desktop/latest.json"));
  EXPECT_TRUE(is_https_url("HTTPS://download.tamblor.com/x"));
  // Besides other schemes, an address with no scheme and a scheme with no host are refused.
  for (const char* bad : {"http://download.tamblor.com/desktop/latest.json", "ftp://a/b", "file:///etc/passwd",
                          "download.tamblor.com/desktop/latest.json", "", "https://"}) {
    EXPECT_FALSE(is_https_url(bad)) << bad;
  }
}

}  // namespace

// The web-platform-tests URL cases (data/urltestdata.json, see data/README.md), every one
// run against base::Url and read through the URL API's getters.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/json.h"
#include "base/url.h"

namespace {

using base::Url;
using base::json::Json;

// Cases this parser answers otherwise than the copy expects, by input, with the reason.
//
// Each is a host with a label that starts with "xn--", which the URL Standard hands to
// UTS #46 even when the host is ASCII. UTS #46 refuses them: "xn--" alone decodes to an
// empty label, and "xn--pokxncvks" decodes to code points that UTS #46 maps (a circled
// number, squared units), which no valid A-label holds. The copy expects each to parse
// unchanged, as parsers do that pass ASCII hosts through without that check (the group
// comment above "file://xn--/p" in the data itself says "Empty host after the domain to
// ASCII", a failure). Taking them would let a host that no IDNA-aware peer accepts name
// an origin, so they stay refused.
const std::string kInvalidALabel = "a label that starts with \"xn--\" but is no valid A-label, refused by UTS #46";
const std::map<std::string, std::string> kExcepted = {
    {"http://a.b.c.xn--pokxncvks", kInvalidALabel},
    {"http://10.0.0.xn--pokxncvks", kInvalidALabel},
    {"http://a.b.c.XN--pokxncvks", kInvalidALabel},
    {"http://a.b.c.Xn--pokxncvks", kInvalidALabel},
    {"http://10.0.0.XN--pokxncvks", kInvalidALabel},
    {"http://10.0.0.xN--pokxncvks", kInvalidALabel},
    {"file://xn--/p", kInvalidALabel},
    {"https://xn--/", kInvalidALabel},
};

Json load_cases() {
  std::ifstream in(TAMBLOR_URL_TEST_DATA, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = base::json::parse(text.str());
  if (!parsed) return Json();
  return std::move(parsed).value();
}

// What the URL API's getters give.
std::map<std::string, std::string> getters(const Url& url) {
  const std::string port = url.port() ? std::to_string(*url.port()) : "";
  const std::string query = url.query().value_or("");
  const std::string fragment = url.fragment().value_or("");
  return {
      {"href", url.href()},
      {"origin", url.origin()},
      {"protocol", url.scheme() + ":"},
      {"username", url.username()},
      {"password", url.password()},
      {"host", url.host() + (port.empty() ? "" : ":" + port)},
      {"hostname", url.host()},
      {"port", port},
      {"pathname", url.path()},
      {"search", query.empty() ? "" : "?" + query},
      {"hash", fragment.empty() ? "" : "#" + fragment},
  };
}

TEST(UrlWebPlatformTests, EveryCasePasses) {
  const Json cases = load_cases();
  ASSERT_TRUE(cases.is_array()) << "cannot read " << TAMBLOR_URL_TEST_DATA;
  int run = 0, excepted = 0;
  for (const Json& c : cases) {
    if (c.is_string()) continue;  // a comment
    ++run;
    const std::string input = c.at("input");
    const std::string label =
        testing::PrintToString(input) + " against " +
        (c.at("base").is_null() ? "no base" : testing::PrintToString(c.at("base").get<std::string>()));
    SCOPED_TRACE(label);
    if (auto why = kExcepted.find(input); why != kExcepted.end()) {
      // Still checked: these are refused, not taken in some other form.
      ++excepted;
      EXPECT_FALSE(Url::parse(input).ok()) << why->second;
      continue;
    }
    std::optional<Url> base;
    bool base_failed = false;
    if (!c.at("base").is_null()) {
      auto b = Url::parse(c.at("base").get<std::string>());
      if (b)
        base = std::move(b).value();
      else
        base_failed = true;
    }
    auto url = base_failed ? base::Result<Url>(base::err(std::string("the base fails")))
                           : Url::parse(input, base ? &*base : nullptr);
    if (c.value("failure", false)) {
      EXPECT_FALSE(url.ok()) << "parsed as " << (url.ok() ? url->href() : "");
      continue;
    }
    if (!url.ok()) {
      ADD_FAILURE() << url.error();
      continue;
    }
    const auto got = getters(*url);
    for (const auto& [name, value] : got) {
      if (name == "origin" && !c.contains("origin")) continue;
      EXPECT_EQ(value, c.at(name).get<std::string>()) << name;
    }
    if (c.contains("searchParams")) {
      EXPECT_EQ(base::serialize_form_urlencoded(base::parse_form_urlencoded(url->query().value_or(""))),
                c.at("searchParams").get<std::string>());
    }
    // The serialisation is stable: parsing it again gives it back.
    auto again = Url::parse(url->href());
    EXPECT_EQ(again.ok() ? again->href() : again.error(), url->href());
  }
  EXPECT_EQ(run, 891);
  EXPECT_EQ(excepted, static_cast<int>(kExcepted.size()));
}

}  // namespace

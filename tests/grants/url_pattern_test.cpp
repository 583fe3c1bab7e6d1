#include "config/grants/url_pattern.h"

#include <gtest/gtest.h>

namespace {

using config::UrlPattern;
using config::UrlPatternInput;

// Components as a URL parser gives them for the URL in the comment of each case.
UrlPatternInput url(std::string protocol, std::string host, std::string path, std::string search = "",
                    std::string hash = "", std::string port = "", std::string user = "", std::string pass = "") {
  return {std::move(protocol), std::move(user), std::move(pass),   std::move(host),
          std::move(port),     std::move(path), std::move(search), std::move(hash)};
}

TEST(UrlPattern, FillsTheDefaultsOfEachComponent) {
  struct Case {
    const char* text;
    const char* username;
    const char* password;
    const char* hostname;
    const char* port;
    const char* pathname;
    const char* search;
    const char* hash;
  };
  const Case cases[] = {
      {"https://tamblor.com/*", "*", "*", "tamblor.com", "", "/*", "*", "*"},
      {"https://tamblor.com/desktop-login*", "*", "*", "tamblor.com", "", "/desktop-login*", "*", "*"},
      {"https://tamblor.com", "*", "*", "tamblor.com", "", "*", "*", "*"},
      {"https://tamblor.com/", "*", "*", "tamblor.com", "", "*", "*", "*"},
      {"https://tamblor.com/a?#", "*", "*", "tamblor.com", "", "/a", "*", "*"},
      {"https://tamblor.com/a?q=1#top", "*", "*", "tamblor.com", "", "/a", "q=1", "top"},
      {"https://TAMBLOR.com:443/a", "*", "*", "tamblor.com", "", "/a", "*", "*"},
      {"https://tamblor.com:8443/a", "*", "*", "tamblor.com", "8443", "/a", "*", "*"},
      {"https://u:p@tamblor.com/a", "u", "p", "tamblor.com", "", "/a", "*", "*"},
      {"https://*.tamblor.com:*/a", "*", "*", "*.tamblor.com", "*", "/a", "*", "*"},
      {"tamblor-migration://localhost/*", "*", "*", "localhost", "", "/*", "*", "*"},
  };
  for (const auto& c : cases) {
    auto p = UrlPattern::parse(c.text);
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error();
    EXPECT_EQ(p->username(), c.username) << c.text;
    EXPECT_EQ(p->password(), c.password) << c.text;
    EXPECT_EQ(p->hostname(), c.hostname) << c.text;
    EXPECT_EQ(p->port(), c.port) << c.text;
    EXPECT_EQ(p->pathname(), c.pathname) << c.text;
    EXPECT_EQ(p->search(), c.search) << c.text;
    EXPECT_EQ(p->hash(), c.hash) << c.text;
  }
}

TEST(UrlPattern, MatchesParsedUrls) {
  struct Case {
    const char* pattern;
    UrlPatternInput input;
    bool matches;
  };
  const Case cases[] = {
      // https://tamblor.com/today?x=1#y
      {"https://tamblor.com/*", url("https", "tamblor.com", "/today", "x=1", "y"), true},
      {"https://tamblor.com/*", url("https", "tamblor.com", "/"), true},
      {"https://tamblor.com/*", url("http", "tamblor.com", "/"), false},
      {"https://tamblor.com/*", url("https", "www.tamblor.com", "/"), false},
      {"https://tamblor.com/*", url("https", "tamblor.com.evil.example", "/"), false},
      {"https://tamblor.com/*", url("https", "eviltamblor.com", "/"), false},
      // a pattern without a port admits only the default port
      {"https://tamblor.com/*", url("https", "tamblor.com", "/", "", "", "8443"), false},
      // user info is left open
      {"https://tamblor.com/*", url("https", "tamblor.com", "/", "", "", "", "u", "p"), true},
      // a path pattern of "/" or none admits every path
      {"https://tamblor.com/", url("https", "tamblor.com", "/a/b"), true},
      {"https://tamblor.com", url("https", "tamblor.com", "/a/b"), true},
      // literal prefixes
      {"https://tamblor.com/desktop-login*", url("https", "tamblor.com", "/desktop-login"), true},
      {"https://tamblor.com/desktop-login*", url("https", "tamblor.com", "/desktop-login/"), true},
      {"https://tamblor.com/desktop-login*", url("https", "tamblor.com", "/desktop-login/a/b", "next=%2F", "f"), true},
      {"https://tamblor.com/desktop-login*", url("https", "tamblor.com", "/desktop-login-x"), true},
      {"https://tamblor.com/desktop-login*", url("https", "tamblor.com", "/desktop-logi"), false},
      {"https://tamblor.com/desktop-login*", url("https", "tamblor.com", "/"), false},
      {"https://tamblor.com/desktop-login*", url("https", "tamblor.com", "/x/desktop-login"), false},
      {"https://tamblor.com/desktop-login*", url("https", "tamblor.com", "/Desktop-login"), false},
      // an exact path, any query and fragment
      {"https://tamblor.com/desktop-migration", url("https", "tamblor.com", "/desktop-migration"), true},
      {"https://tamblor.com/desktop-migration", url("https", "tamblor.com", "/desktop-migration", "run=1", "x"), true},
      {"https://tamblor.com/desktop-migration", url("https", "tamblor.com", "/desktop-migration/"), false},
      {"https://tamblor.com/desktop-migration", url("https", "tamblor.com", "/desktop-migration/a"), false},
      {"https://tamblor.com/desktop-migration", url("https", "tamblor.com", "/desktop-migrations"), false},
      // a stated query or fragment must match
      {"https://tamblor.com/a?x=*", url("https", "tamblor.com", "/a", "x=1"), true},
      {"https://tamblor.com/a?x=*", url("https", "tamblor.com", "/a", "y=1"), false},
      {"https://tamblor.com/a#top", url("https", "tamblor.com", "/a", "", "bottom"), false},
      // escapes make syntax characters literal
      {"https://tamblor.com/a\\*b", url("https", "tamblor.com", "/a*b"), true},
      {"https://tamblor.com/a\\*b", url("https", "tamblor.com", "/aXb"), false},
      // wildcard hosts and ports, non-special schemes
      {"https://*.tamblor.com/*", url("https", "www.tamblor.com", "/"), true},
      {"https://*.tamblor.com/*", url("https", "tamblor.com", "/"), false},
      {"tamblor-migration://localhost/*", url("tamblor-migration", "localhost", "/index.html"), true},
      {"tamblor-migration://localhost/*", url("tamblor-migration", "localhost", ""), false},
  };
  for (const auto& c : cases) {
    auto p = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->matches(c.input), c.matches)
        << c.pattern << " vs " << c.input.protocol << "://" << c.input.hostname << ":" << c.input.port
        << c.input.pathname << "?" << c.input.search << "#" << c.input.hash;
  }
}

TEST(UrlPattern, RefusesTextOutsideTheSubset) {
  const char* cases[] = {
      "/desktop-login*",                  // relative: there is no base URL to complete it
      "tamblor.com/*",                    // no protocol
      "mailto:*",                         // no authority
      "https:///a",                       // no hostname
      "https://[::1]/a",                  // bracketed hosts are not implemented
      "https://tamblor.com/:id",          // named group
      "https://tamblor.com/(a|b)",        // regular-expression group
      "https://tamblor.com/{a}?",         // group and modifier
      "https://tamblor.com/a+",           // modifier
      "https://tamblor.com/a*?",          // optional modifier, not a query
      "https://tamblor.com/a b",          // needs percent-encoding
      "https://tamblor.com/caf\xc3\xa9",  // needs percent-encoding
      "https://tamb_lor.com:80a/",        // port is digits
      "https://tamblor.com/a\\",          // dangling escape
      "ht%tps://tamblor.com/",            // not a scheme
  };
  for (const char* text : cases) {
    auto p = UrlPattern::parse(text);
    ASSERT_FALSE(p.ok()) << text;
    EXPECT_EQ(p.error().rfind("URL pattern \"", 0), 0u) << p.error();
  }
}

}  // namespace

#include "config/grants/glob.h"

#include <gtest/gtest.h>

namespace {

struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
};

TEST(Glob, MatchesWholeTextCaseSensitively) {
  const GlobCase cases[] = {
      // plain labels match only themselves
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main ", false},
      {"main", "mai", false},
      {"main", "xmain", false},
      {"quick-add", "quick-add", true},
      {"", "", true},
      {"", "main", false},
      // "*" is any run, the empty run and "/" included
      {"*", "", true},
      {"*", "anything/at all", true},
      {"offline-migration-*", "offline-migration-source", true},
      {"offline-migration-*", "offline-migration-", true},
      {"offline-migration-*", "offline-migration", false},
      {"*-login", "desktop-login", true},
      {"*-login", "desktop-login2", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},
      {"a*b*c", "abcbc", true},
      {"a*a", "a", false},  // head and tail may not share the one character
      {"a*a", "aa", true},
      {"ab*ba", "aba", false},
      {"**", "x", true},
      // URL scope records
      {"https://*", "https://tamblor.com/today?x=1#y", true},
      {"https://*", "HTTPS://tamblor.com", false},
      {"https://*", "http://tamblor.com", false},
      {"mailto:*", "mailto:", true},
      {"mailto:*", "xmailto:a@b.c", false},
  };
  for (const auto& c : cases) {
    auto g = config::Glob::parse(c.pattern);
    ASSERT_TRUE(g.ok()) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.matches) << c.pattern << " vs " << c.text;
  }
}

TEST(Glob, RefusesSyntaxItDoesNotImplement) {
  for (const char* pattern : {"ma?n", "[main]", "win]", "tray["}) {
    auto g = config::Glob::parse(pattern);
    ASSERT_FALSE(g.ok()) << pattern;
    EXPECT_NE(g.error().find(pattern), std::string::npos) << g.error();
  }
}

}  // namespace

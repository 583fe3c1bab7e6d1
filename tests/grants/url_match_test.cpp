#include <gtest/gtest.h>

#include "base/url.h"
#include "config/grants/url_pattern.h"

namespace {

TEST(UrlPattern, MatchesUrlsAsTheParserGivesThem) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  const Case cases[] = {
      {"https://tamblor.com/*", "https://TAMBLOR.COM:443/today", true},
      {"https://tamblor.com/*", "https://tamblor.com:444/today", false},
      {"https://tamblor.com/*", "https://tamblor.com./today", false},
      {"https://tamblor.com/*", "https://user:secret@tamblor.com/", true},
      // dot segments are resolved before the path is compared
      {"https://tamblor.com/desktop-login*", "https://tamblor.com/desktop-login/../today", false},
      {"https://tamblor.com/desktop-login*", "https://tamblor.com/x/../desktop-login/cb", true},
      {"https://tamblor.com/desktop-migration", "https://tamblor.com/desktop-migration?", true},
      {"https://tamblor.com/desktop-migration", "https://tamblor.com/desktop-migration#", true},
      {"https://tamblor.com/desktop-migration", "https://tamblor.com/desktop-migration?a=1#b", true},
      {"https://tamblor.com/desktop-migration", "https://tamblor.com/desktop-migration/", false},
      {"https://tamblor.com/desktop-migration", "https://tamblor.com/Desktop-Migration", false},
      {"tamblor-migration://localhost/*", "tamblor-migration://localhost/index.html", true},
      {"tamblor-migration://localhost/*", "tamblor-migration://other/index.html", false},
  };
  for (const auto& c : cases) {
    auto pattern = config::UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    auto url = base::Url::parse(c.url);
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.error();
    EXPECT_EQ(pattern->matches(*url), c.matches) << c.pattern << " vs " << c.url;
  }
}

}  // namespace

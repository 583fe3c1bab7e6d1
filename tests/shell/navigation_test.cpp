/*
 * Checks which addresses the shell treats as its own, using parsed URLs and no running
 * application. One table puts every address through two rules: the narrower one says where a
 * window may navigate, and the wider one also takes in loopback development servers. In each row
 * an address that may be navigated to is internal as well. A second test covers the separate trust
 * rule for web pages, where a flag decides whether local servers count.
 */
#include "shell/navigation.h"

#include <gtest/gtest.h>

#include <string>

#include "config/origins.h"

namespace {

struct Case {
  std::string url;
  bool allowed;   // navigation::is_allowed_navigation
  bool internal;  // navigation::is_internal_url
};

// The table uses indexes 0, 1 and 3, so the list of service hosts needs at least four entries.
std::string host(int i) { return std::string(config::SERVICE_HOSTS[i]); }

TEST(Navigation, OwnPagesServicePagesAndLoopbackServers) {
  // Several rows differ from an accepted address in one detail. A password without a user name
  // still counts as credentials, a trailing dot makes a different host, and port 0 is refused
  // although leaving the port out is fine.
  const Case cases[] = {
      // the embedded bundle and the start page: any path, port or credentials
      {std::string(config::LOCAL_BUNDLE_ORIGIN) + "/index.html", true, true},
      {std::string(config::LOCAL_BUNDLE_SCHEME) + "://user:pw@localhost:99/x?y#z", true, true},
      {std::string(config::START_SCHEME) + "://localhost/", true, true},
      {std::string(config::LOCAL_BUNDLE_SCHEME) + "://other/", false, false},
      {std::string(config::MIGRATION_SCHEME) + "://localhost/", false, false},
      {std::string(config::SETTINGS_SCHEME) + "://localhost/", false, false},
      // the service's hosts over https on 443 only, without credentials
      {"https://" + host(0) + "/today", true, true},
      {"https://" + host(3) + ":443/any/path?q", true, true},
      {"https://" + host(1) + ":8443/", false, false},
      {"http://" + host(0) + "/", false, false},
      {"https://user@" + host(0) + "/", false, false},
      {"https://:secret@" + host(0) + "/", false, false},
      {"https://" + host(0) + "./", false, false},
      {"https://evil.example/", false, false},
      // loopback development servers: only the internal rule admits them
      {"http://localhost:5173/", false, true},
      {"http://localhost/", false, true},
      {"https://127.0.0.1:9000/", false, true},
      {"http://[::1]:5173/", false, true},
      {"http://localhost:0/", false, false},
      {"http://127.0.0.2:5173/", false, false},
      {"ws://localhost:5173/", false, false},
      {"http://user@localhost:5173/", false, false},
      {"about:blank", false, false},
  };
  for (const auto& c : cases) {
    auto url = base::Url::parse(c.url);
    // Refused addresses have to parse too, so that a false answer comes from the rule and not from
    // a malformed URL.
    ASSERT_TRUE(url.ok()) << c.url;
    EXPECT_EQ(navigation::is_allowed_navigation(*url), c.allowed) << c.url;
    EXPECT_EQ(navigation::is_internal_url(*url), c.internal) << c.url;
  }
}

TEST(Navigation, TrustRuleWithAndWithoutLocalPages) {
  auto local = base::Url::parse("http://localhost:3000/");
  ASSERT_TRUE(local.ok());
  // The same address is refused or accepted by the flag alone, while is_loopback takes no flag and
  // describes only the address.
  EXPECT_FALSE(desktop_environment::is_trusted_web_url(*local, false));
  EXPECT_TRUE(desktop_environment::is_trusted_web_url(*local, true));
  EXPECT_TRUE(desktop_environment::is_loopback(*local));
  auto bundle = base::Url::parse(std::string(config::LOCAL_BUNDLE_ORIGIN) + "/");
  ASSERT_TRUE(bundle.ok());
  // The bundle passes both navigation rules above but is not a trusted web URL, even with local
  // pages allowed. Code that has to accept bundle pages cannot rely on this rule alone.
  EXPECT_FALSE(desktop_environment::is_trusted_web_url(*bundle, true));
}

}  // namespace

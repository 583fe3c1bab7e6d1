#include "config/grants/call_origin.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using config::CallOrigin;
using config::CallRoute;

constexpr CallRoute CHANNEL = CallRoute::MessageChannel;
constexpr CallRoute SCHEME = CallRoute::UrlScheme;

const config::CommandAuthority& authority() {
  static const config::CommandAuthority a = [] {
    auto made = config::make_command_authority();
    if (!made) {
      ADD_FAILURE() << made.error();
      std::abort();
    }
    return std::move(made).value();
  }();
  return a;
}

TEST(CallOrigin, TellsLocalFromRemoteAndKeepsWhatTheRouteCarries) {
  struct Case {
    const char* url;
    CallRoute route;
    bool local;
    const char* path;  // remote calls: the components judged
    const char* search;
  };
  const Case cases[] = {
      {"tamblor://localhost/index.html", CHANNEL, true, "", ""},
      {"tamblor://localhost/index.html", SCHEME, true, "", ""},
      {"tamblor://localhost", SCHEME, true, "", ""},
      {"TAMBLOR://localhost/desktop/quick-add?x=1", CHANNEL, true, "", ""},
      {"tamblor://localhost:8080/index.html", CHANNEL, true, "", ""},  // scheme and host decide
      {"tamblor-start://localhost/index.html", CHANNEL, true, "", ""},
      {"tamblor-start://elsewhere/x?y", SCHEME, true, "", ""},
      {"tamblor-settings://localhost/", CHANNEL, true, "", ""},
      {"tamblor-migration://localhost/index.html?retry=1#top", CHANNEL, true, "", ""},
      // not the bundle's host, or not its scheme
      {"tamblor://evil.example/index.html", CHANNEL, false, "/index.html", ""},
      {"http://localhost/index.html", CHANNEL, false, "/index.html", ""},
      {"tamblorx://localhost/", CHANNEL, false, "/", ""},
      // service pages: the message channel carries path and query, the scheme only the origin
      {"https://tamblor.com/desktop-login/next?to=%2Ftoday#frag", CHANNEL, false, "/desktop-login/next", "to=%2Ftoday"},
      {"https://tamblor.com/desktop-login/next?to=%2Ftoday#frag", SCHEME, false, "/", ""},
      {"https://tamblor.com", SCHEME, false, "/", ""},
  };
  for (const auto& c : cases) {
    CallOrigin origin = config::call_origin(c.url, c.route);
    ASSERT_EQ(origin.is_local(), c.local) << c.url;
    if (c.local) continue;
    ASSERT_TRUE(origin.url.has_value()) << c.url;
    EXPECT_EQ(origin.url->pathname, c.path) << c.url;
    EXPECT_EQ(origin.url->search, c.search) << c.url;
    EXPECT_EQ(origin.url->hash, "") << c.url;
  }

  for (const char* unparsable : {"", "null", "not a url", "//tamblor.com/"}) {
    CallOrigin origin = config::call_origin(unparsable, CHANNEL);
    EXPECT_FALSE(origin.is_local()) << unparsable;
    EXPECT_FALSE(origin.url.has_value()) << unparsable;
  }
}

TEST(CallOrigin, OriginRouteDropsUserInfo) {
  CallOrigin channel = config::call_origin("https://u:p@tamblor.com/a", CHANNEL);
  ASSERT_TRUE(channel.url.has_value());
  EXPECT_EQ(channel.url->username, "u");
  CallOrigin scheme = config::call_origin("https://u:p@tamblor.com/a", SCHEME);
  ASSERT_TRUE(scheme.url.has_value());
  EXPECT_EQ(scheme.url->username, "");
  EXPECT_EQ(scheme.url->password, "");
}

// The gate as the page bridge calls it: key × window × reported URL × route.
TEST(PluginGate, AllowsOrRefusesWithTheRefusalText) {
  const char* BUNDLE = "tamblor://localhost/index.html";
  const char* MIGRATION_PAGE = "tamblor-migration://localhost/index.html";
  struct Case {
    const char* key;
    const char* window;
    const char* url;
    CallRoute route;
    bool allowed;
  };
  const Case cases[] = {
      // the bundle's pages get the whole grant of their window, and only that
      {"plugin:window|hide", "quick-add", BUNDLE, CHANNEL, true},
      {"plugin:window|hide", "quick-add", BUNDLE, SCHEME, true},
      {"plugin:window|hide", "desktop-login", BUNDLE, CHANNEL, false},
      {"plugin:window|internal_toggle_maximize", "offline-migration-target",
       "tamblor://localhost/migration-target.html", CHANNEL, true},
      {"plugin:window|start_dragging", "offline-migration-target", "tamblor://localhost/migration-target.html", CHANNEL,
       false},
      {"plugin:window|start_dragging", "tray", BUNDLE, CHANNEL, true},
      {"plugin:window|internal_toggle_maximize", "tray", BUNDLE, CHANNEL, true},
      {"plugin:opener|open_url", "desktop-login", BUNDLE, CHANNEL, false},
      {"plugin:opener|open_url", "main", BUNDLE, CHANNEL, true},
      // our own schemes' pages are local
      {"plugin:event|listen", "offline-migration-control", MIGRATION_PAGE, CHANNEL, true},
      {"plugin:event|listen", "offline-migration-control", MIGRATION_PAGE, SCHEME, true},
      {"plugin:updater|check", "main", "tamblor-start://localhost/index.html", CHANNEL, true},
      {"plugin:updater|check", "offline-migration-control", MIGRATION_PAGE, CHANNEL, false},
      // the migration source: exactly the migration path, any query or fragment, by channel
      {"plugin:event|emit", "offline-migration-source", "https://tamblor.com/desktop-migration", CHANNEL, true},
      {"plugin:event|emit", "offline-migration-source", "https://www.tamblor.cn/desktop-migration?run=9#s", CHANNEL,
       true},
      {"plugin:event|emit", "offline-migration-source", "https://tamblor.com/desktop-migration/", CHANNEL, false},
      {"plugin:event|emit", "offline-migration-source", "https://tamblor.com/desktop-migration/step", CHANNEL, false},
      {"plugin:event|emit", "offline-migration-source", "https://tamblor.com/desktop-migration", SCHEME, false},
      {"plugin:event|emit", "offline-migration-source", "https://tamblor.com", SCHEME, false},
      // the login window: paths that begin with /desktop-login, by channel only
      {"plugin:event|listen", "desktop-login", "https://tamblor.com/desktop-login", CHANNEL, true},
      {"plugin:event|listen", "desktop-login", "https://tamblor.com/desktop-login/", CHANNEL, true},
      {"plugin:event|listen", "desktop-login", "https://www.tamblor.com/desktop-login/callback?code=1", CHANNEL, true},
      {"plugin:event|listen", "desktop-login", "https://tamblor.cn/desktop-login-x", CHANNEL, true},
      {"plugin:event|listen", "desktop-login", "https://tamblor.com/login", CHANNEL, false},
      {"plugin:event|listen", "desktop-login", "https://tamblor.com/", CHANNEL, false},
      {"plugin:event|listen", "desktop-login", "https://tamblor.com/desktop-login", SCHEME, false},
      {"plugin:window|hide", "desktop-login", "https://tamblor.com/desktop-login", CHANNEL, false},
      // service pages in the business windows: the whole default grant, any path, either route
      {"plugin:updater|check", "main", "https://www.tamblor.cn/today?x=1", CHANNEL, true},
      {"plugin:process|restart", "main", "https://tamblor.com", SCHEME, true},
      {"plugin:clipboard-manager|read_text", "quick-add", "https://www.tamblor.com/a/b#c", CHANNEL, true},
      // anything else that only looks like the service
      {"plugin:event|emit", "main", "https://evil.example/", CHANNEL, false},
      {"plugin:event|emit", "main", "https://tamblor.com.evil.example/", CHANNEL, false},
      {"plugin:event|emit", "main", "http://tamblor.com/", CHANNEL, false},
      {"plugin:event|emit", "main", "https://tamblor.com:8443/", CHANNEL, false},
      {"plugin:event|emit", "main", "wss://tamblor.com/", CHANNEL, false},
      {"plugin:event|emit", "main", "null", SCHEME, false},
      {"plugin:event|emit", "main", "tamblor-migration-x://localhost/", CHANNEL, false},
      // a window in no grant, an unknown key
      {"plugin:event|emit", "developer-settings", BUNDLE, CHANNEL, false},
      {"plugin:window|is_visible", "developer-settings", "tamblor-settings://localhost/", CHANNEL, false},
      {"plugin:nothing|here", "main", BUNDLE, CHANNEL, false},
      // not judged: product commands and the channel-data fetch, from anywhere
      {"desktop_http_request", "main", "https://evil.example/", CHANNEL, true},
      {"desktop_http_request", "developer-settings", "null", SCHEME, true},
      {"plugin:__channel|fetch", "developer-settings", "https://evil.example/", CHANNEL, true},
      {"plugin:__channel|fetch", "desktop-login", "", SCHEME, true},
  };
  for (const auto& c : cases) {
    base::Status status = config::allow_plugin_call(authority(), c.key, c.window, c.window, c.url, c.route);
    const std::string where =
        std::string(c.key) + " in " + c.window + " from " + c.url + (c.route == SCHEME ? " (scheme)" : " (channel)");
    if (c.allowed) {
      EXPECT_TRUE(status.ok()) << where << ": " << status.error();
    } else {
      ASSERT_FALSE(status.ok()) << where;
      EXPECT_EQ(status.error(), "Command " + std::string(c.key) + " not allowed by ACL") << where;
    }
  }
}

TEST(PluginGate, MigrationControlPageIsAdmittedByTheLocalEntry) {
  // The migration scheme's remote pattern never decides: every page of it is local.
  auto judged = authority().judge("plugin:event|listen", "offline-migration-control", "offline-migration-control",
                                  config::call_origin("tamblor-migration://localhost/index.html", CHANNEL));
  ASSERT_TRUE(judged.ok());
  ASSERT_EQ(judged->size(), 1u);
  EXPECT_EQ((*judged)[0]->context, config::GrantEntry::Context::Local);
}

}  // namespace

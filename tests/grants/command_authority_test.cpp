#include "config/grants/command_authority.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/origins.h"

namespace {

using config::CallOrigin;
using config::CommandAuthority;
using config::GrantEntry;
using config::UrlPatternInput;

const CommandAuthority& authority() {
  static const CommandAuthority a = [] {
    auto made = config::make_command_authority();
    if (!made) {
      ADD_FAILURE() << made.error();
      std::abort();
    }
    return std::move(made).value();
  }();
  return a;
}

std::string describe(const GrantEntry& e) {
  std::string out = e.context == GrantEntry::Context::Local ? "local" : e.url->text();
  for (const auto& w : e.windows) out += " " + w.text();
  if (!e.webviews.empty()) out += " webviews";
  if (e.scope_id) out += " scope";
  return out;
}

std::string refusal(const std::string& key) { return "Command " + key + " not allowed by ACL"; }

TEST(CommandAuthority, ResolvesTheThreeGrantsIntoOneTable) {
  const std::string business = " main quick-add tray";
  const std::string login = " desktop-login";
  const std::string migration = " offline-migration-control offline-migration-source offline-migration-target";

  std::vector<std::string> default_entries = {"local" + business};
  std::vector<std::string> login_entries = {"local" + login};
  std::vector<std::string> migration_entries = {"local" + migration};
  for (std::string_view host : config::SERVICE_HOSTS) {
    const std::string h(host);
    default_entries.push_back("https://" + h + "/*" + business);
    login_entries.push_back("https://" + h + "/desktop-login*" + login);
    migration_entries.push_back("https://" + h + "/desktop-migration" + migration);
  }
  migration_entries.push_back("tamblor-migration://localhost/*" + migration);

  std::vector<std::string> core_entries = default_entries;
  core_entries.insert(core_entries.end(), login_entries.begin(), login_entries.end());
  core_entries.insert(core_entries.end(), migration_entries.begin(), migration_entries.end());
  ASSERT_EQ(core_entries.size(), 16u);

  const auto& a = authority();
  std::set<std::string> expected_keys;
  for (auto key : config::core_command_keys()) expected_keys.emplace(key);
  for (auto key : config::business_only_command_keys()) expected_keys.emplace(key);
  EXPECT_EQ(expected_keys.size(), 99u);  // the two lists do not overlap

  std::set<std::string> keys;
  for (const auto& [key, entries] : a.allowed()) {
    keys.insert(key);
    std::vector<std::string> got;
    for (const auto& e : entries) got.push_back(describe(e));
    const bool core = std::find(config::core_command_keys().begin(), config::core_command_keys().end(), key) !=
                      config::core_command_keys().end();
    EXPECT_EQ(got, core ? core_entries : default_entries) << key;
  }
  EXPECT_EQ(keys, expected_keys);

  EXPECT_TRUE(a.denied().empty());
  EXPECT_TRUE(a.command_scopes().empty());
  EXPECT_FALSE(a.access_list_enabled());
  EXPECT_EQ(a.global_scope("updater"), nullptr);
  const auto* opener = a.global_scope("opener");
  ASSERT_NE(opener, nullptr);
  EXPECT_TRUE(opener->denied.empty());
  ASSERT_EQ(opener->allowed.size(), 4u);
  const char* urls[] = {"mailto:*", "tel:*", "http://*", "https://*"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(opener->allowed[i].dump(), std::string("{\"url\":\"") + urls[i] + "\"}");
  }
}

// Components of the URLs judged below, as the URL parser and the bridge's routes give them.
CallOrigin service(std::string path, std::string host = std::string(config::SERVICE_HOSTS[0]),
                   std::string search = "") {
  return CallOrigin::remote(
      UrlPatternInput{"https", "", "", std::move(host), "", std::move(path), std::move(search), ""});
}

TEST(CommandAuthority, JudgesKeyWindowAndOrigin) {
  const CallOrigin local = CallOrigin::local();
  const CallOrigin other_host = service("/", "tamblor.com.evil.example");
  const CallOrigin plain_http = CallOrigin::remote(UrlPatternInput{"http", "", "", "tamblor.com", "", "/", "", ""});
  const CallOrigin unparsed = CallOrigin::remote(std::nullopt);

  struct Case {
    const char* key;
    const char* window;
    CallOrigin origin;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|hide", "quick-add", local, true},
      {"plugin:window|hide", "desktop-login", local, false},
      {"plugin:window|start_dragging", "offline-migration-target", local, false},
      {"plugin:window|internal_toggle_maximize", "offline-migration-target", local, true},
      {"plugin:window|start_dragging", "main", local, true},
      {"plugin:event|listen", "offline-migration-control", local, true},
      {"plugin:updater|check", "main", service("/today", "www.tamblor.cn", "x=1"), true},
      {"plugin:process|restart", "tray", service("/"), true},
      {"plugin:updater|check", "desktop-login", service("/desktop-login"), false},
      {"plugin:event|emit", "desktop-login", service("/desktop-login"), true},
      {"plugin:event|emit", "desktop-login", service("/desktop-login-x"), true},
      {"plugin:event|emit", "desktop-login", service("/login"), false},
      {"plugin:event|emit", "offline-migration-source", service("/desktop-migration", "tamblor.cn", "a=b"), true},
      {"plugin:event|emit", "offline-migration-source", service("/desktop-migration/x"), false},
      {"plugin:event|emit", "offline-migration-source", service("/"), false},
      // a service page's migration path grants nothing to the login window, and back
      {"plugin:event|emit", "desktop-login", service("/desktop-migration"), false},
      {"plugin:event|emit", "offline-migration-source", service("/desktop-login"), false},
      {"plugin:event|emit", "main", other_host, false},
      {"plugin:event|emit", "main", plain_http, false},
      {"plugin:event|emit", "main", unparsed, false},
      // labels are exact
      {"plugin:event|emit", "Main", local, false},
      {"plugin:event|emit", "developer-settings", local, false},
      {"plugin:event|emit", "", local, false},
      // not granted anywhere, or not a known key at all
      {"plugin:process|exit", "main", local, false},
      {"plugin:opener|open_path", "main", local, false},
      {"plugin:nonexistent|anything", "main", local, false},
      {"plugin:", "main", local, false},
  };
  for (const auto& c : cases) {
    auto judged = authority().judge(c.key, c.window, c.window, c.origin);
    if (c.allowed) {
      ASSERT_TRUE(judged.ok()) << c.key << " in " << c.window << ": " << judged.error();
      // Exactly one entry admits the call: the grant of that window, in the right context.
      ASSERT_EQ(judged->size(), 1u) << c.key << " in " << c.window;
      EXPECT_EQ((*judged)[0]->context == GrantEntry::Context::Local, c.origin.is_local());
      EXPECT_TRUE(config::CommandAuthority::scope_ids(*judged).empty());
    } else {
      ASSERT_FALSE(judged.ok()) << c.key << " in " << c.window;
      EXPECT_EQ(judged.error(), refusal(c.key));
    }
  }
}

const char* const ALL_WINDOWS[] = {"main",
                                   "quick-add",
                                   "tray",
                                   "desktop-login",
                                   "offline-migration-control",
                                   "offline-migration-source",
                                   "offline-migration-target",
                                   "developer-settings"};

TEST(CommandAuthority, RefusesUngrantedCommandsEverywhere) {
  const char* keys[] = {
      "plugin:process|exit",
      "plugin:global-shortcut|register",
      "plugin:global-shortcut|unregister_all",
      "plugin:positioner|move_window",
      "plugin:window-state|save_window_state",
      "plugin:window-state|restore_state",
      "plugin:clipboard-manager|write_text",
      "plugin:clipboard-manager|clear",
      "plugin:opener|open_path",
      "plugin:window|show",
      "plugin:window|set_size",
      "plugin:window|close",
      "plugin:webview|create_webview",
      "plugin:app|default_window_icon",
      "plugin:app|set_dock_visibility",
  };
  const CallOrigin origins[] = {CallOrigin::local(), service("/"), service("/desktop-login"),
                                service("/desktop-migration")};
  for (const char* key : keys) {
    EXPECT_FALSE(authority().allowed().contains(key)) << key;
    for (const char* window : ALL_WINDOWS) {
      for (const auto& origin : origins) {
        auto judged = authority().judge(key, window, window, origin);
        ASSERT_FALSE(judged.ok()) << key << " in " << window;
        EXPECT_EQ(judged.error(), refusal(key));
      }
    }
  }
}

TEST(CommandAuthority, GrantsWindowQueriesToEveryGrantedWindowOnly) {
  for (const char* key : {"plugin:window|is_visible", "plugin:window|inner_size"}) {
    for (const char* window : ALL_WINDOWS) {
      const bool granted = std::string_view(window) != "developer-settings";
      EXPECT_EQ(authority().judge(key, window, window, CallOrigin::local()).ok(), granted) << key << " in " << window;
    }
  }
}

TEST(CommandAuthority, PassesCommandsItDoesNotJudge) {
  // Product commands are gated by their own caller checks, the channel-data fetch by
  // the channel it names; neither depends on window or origin here.
  for (const char* key : {"desktop_http_request", "desktop_migration_status", "plugin:__channel|fetch"}) {
    for (const char* window : {"developer-settings", "main", "unknown"}) {
      for (const auto& origin :
           {CallOrigin::local(), CallOrigin::remote(std::nullopt), service("/", "elsewhere.example")}) {
        auto judged = authority().judge(key, window, "", origin);
        ASSERT_TRUE(judged.ok()) << key << " in " << window;
        EXPECT_TRUE(judged->empty());
      }
    }
  }
}

TEST(CommandAuthority, MatchesWindowLabelsNotWebviewLabels) {
  // The grants name windows only: a web view that happens to carry a granted label gives
  // its window nothing, and a granted window's web view may carry any label.
  EXPECT_TRUE(authority().judge("plugin:event|emit", "main", "panel-7", CallOrigin::local()).ok());
  EXPECT_FALSE(authority().judge("plugin:event|emit", "popup", "main", CallOrigin::local()).ok());
}

TEST(CommandAuthority, ChecksUrlsAgainstTheOpenerScope) {
  struct Case {
    const char* url;
    std::optional<std::string_view> app;
    const char* error;  // null when it opens
  };
  const Case cases[] = {
      {"https://tamblor.com/today", std::nullopt, nullptr},
      {"http://example.com/a?b#c", std::nullopt, nullptr},
      {"mailto:someone@example.com", std::nullopt, nullptr},
      {"tel:+8610000000", std::nullopt, nullptr},
      {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
      {"javascript:alert(1)", std::nullopt, "Not allowed to open url javascript:alert(1)"},
      {"HTTPS://tamblor.com", std::nullopt, "Not allowed to open url HTTPS://tamblor.com"},
      {"", std::nullopt, "Not allowed to open url "},
      {"https://tamblor.com", "Safari", "Not allowed to open url https://tamblor.com with Safari"},
      {"mailto:a@b.c", "Mail", "Not allowed to open url mailto:a@b.c with Mail"},
  };
  for (const auto& c : cases) {
    auto status = authority().check_open_url(c.url, c.app);
    if (!c.error) {
      EXPECT_TRUE(status.ok()) << c.url << ": " << status.error();
    } else {
      ASSERT_FALSE(status.ok()) << c.url;
      EXPECT_EQ(status.error(), c.error);
    }
  }
}

TEST(CommandAuthority, StopsBuildingOnAPatternThatDoesNotParse) {
  const auto with = [](auto change) {
    std::vector<config::CapabilityGrant> grants = config::default_capability_grants();
    std::map<std::string, config::ScopeValues, std::less<>> scopes;
    scopes.emplace("opener", config::default_opener_scope());
    change(grants, scopes);
    return config::resolve_command_authority(grants, std::move(scopes));
  };
  auto bad_window = with([](auto& g, auto&) { g[2].windows.push_back("desktop-[login]"); });
  ASSERT_FALSE(bad_window.ok());
  EXPECT_NE(bad_window.error().find("desktop-login"), std::string::npos) << bad_window.error();

  auto bad_url = with([](auto& g, auto&) { g[0].remote_urls.push_back("https://tamblor.com/:page"); });
  ASSERT_FALSE(bad_url.ok());
  EXPECT_NE(bad_url.error().find("https://tamblor.com/:page"), std::string::npos) << bad_url.error();

  auto bad_scope = with([](auto&, auto& s) { s["opener"].allowed.push_back({{"path", "*"}}); });
  ASSERT_FALSE(bad_scope.ok());
  EXPECT_NE(bad_scope.error().find("opener"), std::string::npos) << bad_scope.error();
}

}  // namespace

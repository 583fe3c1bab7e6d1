// The constant configuration and the per-user folders it names.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "config/app_context.h"
#include "config/build_settings.h"
#include "core/app.h"
#include "framework/app.h"
#include "framework/plugins.h"

namespace {

TEST(Configuration, IdentityTemplateAndSettings) {
  auto ctx = config::generate_context();
  ASSERT_TRUE(ctx.ok());
  const auto& c = ctx->configuration;
  EXPECT_EQ(c.identity.product_name, "Tamblor");
  EXPECT_EQ(c.identity.version, "0.6.1");
  EXPECT_EQ(c.identity.identifier, "com.tamblor.app");

  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows.front();
  EXPECT_EQ(w.label, "main");
  // The window is described here but not created from the template; the next test shows what
  // follows from that at start.
  EXPECT_FALSE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 960);
  EXPECT_EQ(w.title, "Tamblor");
  EXPECT_EQ(w.title_bar_style, config::TitleBarStyle::overlay);
  EXPECT_TRUE(w.hidden_title);
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.incognito);
  EXPECT_TRUE(w.drag_drop_enabled);
  // Left unset, which is different from being set to any particular policy.
  EXPECT_FALSE(w.background_throttling.has_value());

  EXPECT_EQ(c.security.capabilities, (std::vector<std::string>{"default", "offline-migration", "desktop-login"}));
  EXPECT_FALSE(c.security.csp.has_value());
  EXPECT_TRUE(c.app.macos_private_api);
  EXPECT_EQ(c.build.frontend_dist, "../host-dist");

  // The only plug-in settings are the updater's: one HTTPS endpoint and the key, in order.
  ASSERT_EQ(c.plugins.size(), 1u);
  const auto& updater = c.plugins["updater"];
  EXPECT_EQ(updater.begin().key(), "endpoints");
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  // Compares the end of the endpoint with the expected path, so the host in front of it is not
  // pinned.
  EXPECT_EQ(endpoint.substr(endpoint.size() - std::string("/desktop/latest.json").size()), "/desktop/latest.json");
  // Only the key's length is checked, so a truncated key fails here but another one of the same
  // length does not.
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);

  EXPECT_EQ(ctx->package_info.version.to_string(), "0.6.1");
  EXPECT_EQ(ctx->package_info.crate_name, "tamblor_desktop");
}

TEST(Configuration, TheFrameworkBuildsNoWindowAtStart) {
  auto ctx = config::generate_context();
  ASSERT_TRUE(ctx.ok());
  // The context is moved from here, so `ctx` must not be read after this line.
  auto fw_ctx = core::to_framework_context(std::move(*ctx));
  ASSERT_EQ(fw_ctx.window_templates.size(), 1u);
  EXPECT_FALSE(fw_ctx.window_templates.front().create);
  EXPECT_EQ(fw_ctx.bundle_scheme, "tamblor");
  fw::AppBuilder builder;
  auto app = builder.build(std::move(fw_ctx));
  ASSERT_TRUE(app.ok());
  // One template went in and no window came out, because its `create` is false.
  EXPECT_TRUE(app->windows().empty());
  EXPECT_EQ(app->info().identifier, "com.tamblor.app");
}

TEST(Configuration, SingleInstanceSocketName) {
  // In a folder of the user's own (the framework's tests check which).
  EXPECT_EQ(config::single_instance_socket_path("com.tamblor.app"),
            fw::single_instance_socket_path("com.tamblor.app").string());
  // Dots and hyphens in the identifier become underscores before "_si.sock" is added, so "a-b.c"
  // gives "a_b_c_si.sock". Only the file name is compared, as the folder depends on the
  // environment.
  EXPECT_EQ(fw::single_instance_socket_path("com.tamblor.app").filename(), "com_tamblor_app_si.sock");
  EXPECT_EQ(std::filesystem::path(config::single_instance_socket_path("a-b.c")).filename(), "a_b_c_si.sock");
}

TEST(Configuration, ScriptSafeVersion) {
  EXPECT_EQ(config::script_safe_version("0.6.1"), "0.6.1");
  EXPECT_EQ(config::script_safe_version("1.2.3-beta.1+build.5"), "1.2.3-beta.1+build.5");
  // Letters, digits and dots stay, while the quote, semicolon, parentheses, slashes and angle
  // brackets are dropped. What is left can neither end a string nor close a script element.
  EXPECT_EQ(config::script_safe_version("1.0\";alert(1)//</script>"), "1.0alert1script");
}

TEST(Configuration, PerUserFoldersFollowTheXdgBaseDirectories) {
  auto ctx = config::generate_context();
  ASSERT_TRUE(ctx.ok());
  fw::AppBuilder builder;
  auto app = builder.build(core::to_framework_context(std::move(*ctx)));
  ASSERT_TRUE(app.ok());

  // These are copies, because the calls below may change the storage that getenv points to.
  const std::string home = getenv("HOME");
  const std::string config_home = getenv("XDG_CONFIG_HOME");
  const std::string cache_home = getenv("XDG_CACHE_HOME");
  setenv("HOME", "/home/someone", 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
  // The app was built before the environment changed, yet the new home shows up: the folders are
  // worked out at each call and not kept from the build.
  EXPECT_EQ(app->config_dir()->string(), "/home/someone/.config/com.tamblor.app");
  EXPECT_EQ(app->data_dir()->string(), app->config_dir()->string());  // one folder
  EXPECT_EQ(app->cache_dir()->string(), "/home/someone/.cache/com.tamblor.app");

  setenv("XDG_CONFIG_HOME", "/x/config", 1);
  setenv("XDG_CACHE_HOME", "/x/cache", 1);
  // A set XDG folder replaces the one derived from HOME, and only the identifier is appended to
  // it.
  EXPECT_EQ(app->config_dir()->string(), "/x/config/com.tamblor.app");
  EXPECT_EQ(app->data_dir()->string(), "/x/config/com.tamblor.app");
  EXPECT_EQ(app->cache_dir()->string(), "/x/cache/com.tamblor.app");
  // The environment belongs to the whole process, so it is put back for the tests that run after
  // this one.
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
}

}  // namespace

// The settings commands' caller check and the fixed answers of the release build.
#include <gtest/gtest.h>

#include "config/build_settings.h"
#include "fixture.h"

namespace shell_test {
namespace {

const std::string PROD = std::string(config::PRODUCTION_WEB_ORIGIN);

// Emptying the environment state stands for the time before start-up, when the address must
// already be available.
TEST(BaseUrl, IsTheProductionOriginBeforeAndAfterStartUp) {
  ShellApp t;
  EXPECT_EQ(desktop::current_base_url(t.app), PROD);
  t.state().environment.reset();
  EXPECT_EQ(desktop::current_base_url(t.app), PROD);
  // Paths such as "/today" are appended directly to this origin, so a slash at its end would
  // double up.
  EXPECT_NE(PROD.back(), '/');
}

TEST(TrustedCaller, OwnPagesPassAndEveryOtherPageIsRefused) {
  ShellApp t;
  struct Case {
    std::string url;
    bool trusted;
  };
  const Case cases[] = {
      {BUNDLE + "/today?x=1", true}, {"tamblor-start://localhost/index.html", true},
      {PROD + "/today", true},       {"http://localhost:5173/", false},
      {"about:blank", false},        {"tamblor-migration://localhost/index.html", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The page that calls is identified by its label, so each URL gets a fresh one, from w0 to w5,
    // and no row inherits the address of another.
    const std::string label = "w" + std::to_string(n++);
    // The refused rows include a local web address and another custom scheme on localhost, so
    // neither the host nor the look of the scheme is enough to pass.
    t.page(label, c.url);
    auto a = t.call(label, "desktop_get_environment");
    EXPECT_EQ(a.ok, c.trusted) << c.url << " " << a.text;
    if (!c.trusted) {
      EXPECT_EQ(a.text, desktop::UNTRUSTED_CALLER) << c.url;
    }
  }
}

TEST(ReleaseBuild, EnvironmentAndAppOfflineCommandsGiveFixedAnswers) {
  ShellApp t;
  t.page("main", BUNDLE + "/today");
  t.page("foreign", "https://example.com/");
  // A preferences file that chooses the local environment changes nothing.
  std::filesystem::create_directories(t.settings_file().parent_path());
  base_test::spit(t.settings_file(), R"({"environment": {"environment": "local", "localUrl": "http://localhost:1"}})");

  // The local address is 9000 and not the 1 written to the file, so the file's values show in
  // neither the choice nor the URL.
  const Json snapshot = {{"environment", "production"},
                         {"localUrl", "http://localhost:9000"},
                         {"effectiveUrl", PROD},
                         {"developerMode", false}};
  EXPECT_EQ(t.call("main", "desktop_get_environment").json(), snapshot);
  auto set = t.call("main", "desktop_set_environment", {{"environment", "local"}, {"localUrl", "http://x"}});
  EXPECT_FALSE(set.ok);
  EXPECT_EQ(set.text, "正式版不提供连接环境配置");
  // Asked again after the refused change, to show that the refusal left nothing behind.
  EXPECT_EQ(t.call("main", "desktop_get_environment").json(), snapshot);
  EXPECT_EQ(t.call("main", "desktop_open_developer_settings").text, "正式版不提供连接环境配置");
  for (bool enabled : {true, false}) {
    EXPECT_EQ(t.call("main", "desktop_set_app_offline", {{"enabled", enabled}}).text,
              "DESKTOP_DEVELOPER_MODE_REQUIRED");
  }
  EXPECT_EQ(t.call("main", "desktop_get_app_offline").json(), (Json{{"enabled", false}, {"available", false}}));

  // Argument decoding comes before the caller check, for any page.
  for (const char* label : {"main", "foreign"}) {
    auto missing = t.call(label, "desktop_set_environment", {{"environment", "local"}});
    EXPECT_NE(missing.text.find("`localUrl`"), std::string::npos) << missing.text;
    // With both arguments absent the message names `environment`, the first one; with only that
    // one given, it names `localUrl`.
    auto both = t.call(label, "desktop_set_environment", Json::object());
    EXPECT_NE(both.text.find("`environment`"), std::string::npos) << both.text;
  }
  // The string "true" is not converted to a boolean.
  EXPECT_NE(t.call("main", "desktop_set_app_offline", {{"enabled", "true"}}).text.find("invalid args"),
            std::string::npos);

  // Each of the five refuses a foreign page that sends good arguments.
  const std::pair<const char*, Json> calls[] = {
      {"desktop_get_environment", Json::object()},
      {"desktop_set_environment", {{"environment", "local"}, {"localUrl", "x"}}},
      {"desktop_open_developer_settings", Json::object()},
      {"desktop_get_app_offline", Json::object()},
      {"desktop_set_app_offline", {{"enabled", true}}},
  };
  for (const auto& [cmd, args] : calls) EXPECT_EQ(t.call("foreign", cmd, args).text, desktop::UNTRUSTED_CALLER) << cmd;
}

TEST(Diagnostics, BootAndInputFocusAreSwitchedOff) {
  ShellApp t;
  t.page("main", BUNDLE + "/today");
  // Null, a number and an object all get the same answer, so the event is not checked for its
  // shape.
  for (Json event : {Json(nullptr), Json(3), Json{{"a", 1}}}) {
    EXPECT_EQ(t.call("main", "desktop_record_boot", {{"event", event}}).text, "BOOT_DIAGNOSTICS_UNAVAILABLE");
  }
  EXPECT_EQ(t.call("main", "desktop_record_input_focus", {{"event", "focusin"}, {"inputKind", "password"}}).text,
            "Input diagnostics are only available in the development main window");
  // Event names are matched with their case: "focusin" gets as far as the fixed refusal, while
  // "FocusIn" already fails in decoding, and the message names the argument.
  auto wrong = t.call("main", "desktop_record_input_focus", {{"event", "FocusIn"}, {"inputKind", "password"}});
  EXPECT_NE(wrong.text.find("`event`"), std::string::npos) << wrong.text;
}

}  // namespace
}  // namespace shell_test

// The capability grants as the running application answers pages: the gate decides before
// any plug-in runs, allowed commands reach the framework's plug-ins and modules, and what is
// allowed but not served fails with the framework's not-found text.
#include "app_fixture.h"

namespace integration_test {
namespace {

// A page of the application's own scheme, for cases where the window's label or the command should
// decide the outcome rather than the address.
constexpr const char* kLocal = "tamblor://localhost/index.html";

class Grants : public AppFixture {};

// Each row builds a window, sends one command from it and destroys it again. A grant depends on
// three things together: the window's label, the address of its page and the command, so rows
// often differ from a neighbour in just one of them.
TEST_F(Grants, WindowsAndPageAddressesGetTheirGrant) {
  struct Case {
    const char* label;
    const char* url;
    const char* cmd;
    bool allowed;
  };
  const Case cases[] = {
      // Local pages get their window's whole grant; the same page elsewhere may not.
      {"quick-add", "tamblor://localhost/desktop/quick-add", "plugin:window|hide", true},
      {"desktop-login", kLocal, "plugin:window|hide", false},
      {"desktop-login", kLocal, "plugin:window|is_visible", true},
      // The migration control page of the application's own scheme is local.
      {"offline-migration-control", "tamblor-migration://localhost/index.html", "plugin:event|listen", true},
      // The migration source page: exactly /desktop-migration, any query or fragment.
      {"offline-migration-source", "https://www.tamblor.com/desktop-migration?step=2#top", "plugin:window|inner_size",
       true},
      {"offline-migration-source", "https://www.tamblor.com/desktop-migration/next", "plugin:window|inner_size", false},
      // The login page: every path that begins with /desktop-login.
      {"desktop-login", "https://tamblor.com/desktop-login", "plugin:window|scale_factor", true},
      {"desktop-login", "https://tamblor.com/desktop-login-x?a=1", "plugin:window|title", true},
      {"desktop-login", "https://tamblor.com/today", "plugin:window|title", false},
      // A service page in main at any path; a foreign host nowhere.
      {"main", "https://www.tamblor.cn/today", "plugin:app|version", true},
      {"main", "https://tamblor.example/today", "plugin:app|version", false},
      {"main", "http://www.tamblor.com/today", "plugin:app|version", false},
      // A window that no grant names.
      {"developer-settings", kLocal, "plugin:app|name", false},
      // Commands no grant holds, in a window that has every grant.
      {"main", kLocal, "plugin:process|exit", false},
      {"main", kLocal, "plugin:clipboard-manager|write_text", false},
      {"main", kLocal, "plugin:opener|open_path", false},
      {"main", kLocal, "plugin:window|show", false},
      {"main", kLocal, "plugin:window|set_size", false},
      {"main", kLocal, "plugin:global-shortcut|register", false},
      {"main", kLocal, "plugin:window-state|save_window_state", false},
      {"main", kLocal, "plugin:positioner|move_window", false},
      {"main", kLocal, "plugin:no-such-plugin|anything", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.url + " " + c.cmd);
    // The address is given as the window's first page, so the gate judges the call by it without
    // any navigation.
    window(c.label, c.url);
    // A listener needs its event and handler to be answered; the gate judges the name alone.
    const Json args =
        std::string_view(c.cmd) == "plugin:event|listen" ? Json{{"event", "x"}, {"handler", 1}} : Json::object();
    // Most commands go out with an empty object, which is enough for the allowed ones in the table
    // to succeed.
    auto answer = call(c.label, c.cmd, args);
    if (c.allowed) {
      EXPECT_TRUE(answer.ok) << answer.text;
    } else {
      EXPECT_FALSE(answer.ok);
      // The whole text is compared, so a failure inside a plug-in or a not-found answer cannot
      // pass for a refusal. Even "plugin:no-such-plugin|anything" gets the ACL text, which shows
      // that the gate answers before the plug-in is looked up.
      EXPECT_EQ(answer.text, acl(c.cmd));
    }
    // Labels such as "main" return in many rows, so the window must be gone before the next row
    // builds one with the same label.
    ASSERT_TRUE(app_.get_window(c.label)->destroy().ok());
  }
}

// The refusal text alone would not prove that the command was stopped, so window visibility is
// read after each call.
TEST_F(Grants, ARefusedCommandNeverRuns) {
  window("quick-add", "tamblor://localhost/desktop/quick-add");
  window("desktop-login", kLocal);
  EXPECT_EQ(call("desktop-login", "plugin:window|hide").text, acl("plugin:window|hide"));
  EXPECT_TRUE(control().window_info("desktop-login")->visible);
  // Aimed at another window by label, the refusal still holds: the caller is judged.
  EXPECT_EQ(call("desktop-login", "plugin:window|hide", Json{{"label", "quick-add"}}).text, acl("plugin:window|hide"));
  EXPECT_TRUE(control().window_info("quick-add")->visible);

  // The same command from a window that holds the grant does hide it, so the windows stayed
  // visible above because of the refusal and not because hiding has no effect here. Without a
  // label argument the command acts on the caller's own window.
  auto hidden = call("quick-add", "plugin:window|hide");
  EXPECT_TRUE(hidden.ok) << hidden.text;
  EXPECT_FALSE(control().window_info("quick-add")->visible);
}

// The window is "main", yet the foreign address costs it the plug-in command. A command without
// the "plugin:" prefix is still answered for the same page.
TEST_F(Grants, AForeignPageIsRefusedPluginsButReachesProductCommands) {
  window("main", "https://tamblor.example/");
  EXPECT_EQ(call("main", "plugin:event|emit", Json{{"event", "x"}}).text, acl("plugin:event|emit"));
  auto product = call("main", "get_tray_shortcut");
  EXPECT_TRUE(product.ok) << product.text;
}

TEST_F(Grants, TheDragRegionInALocalMigrationWindowMaximizesButDoesNotDrag) {
  window("offline-migration-target", "tamblor://localhost/migration-target.html");
  EXPECT_EQ(call("offline-migration-target", "plugin:window|start_dragging").text, acl("plugin:window|start_dragging"));
  // The window starts out not maximized, so a single toggle must leave it maximized.
  EXPECT_TRUE(call("offline-migration-target", "plugin:window|internal_toggle_maximize").ok);
  EXPECT_TRUE(control().window_info("offline-migration-target")->maximized);
  // The counterpart: dragging works from "main", so the refusal above belongs to the migration
  // window's grant.
  window("main", kLocal);
  EXPECT_TRUE(call("main", "plugin:window|start_dragging").ok);
}

// Both windows show a foreign page, and no grant names "developer-settings", so a judged command
// would be refused in each.
TEST_F(Grants, TheChannelFetchIsNeverJudged) {
  for (const char* label : {"main", "developer-settings"}) {
    window(label, "https://tamblor.example/");
    auto answer = call(label, "plugin:__channel|fetch");
    // The call names no channel and may fail for that reason, so success is not checked, only that
    // the answer is no refusal. The search for "not allowed" also catches a refusal in other
    // words.
    EXPECT_NE(answer.text, acl("plugin:__channel|fetch")) << label;
    EXPECT_EQ(answer.text.find("not allowed"), std::string::npos) << answer.text;
  }
}

// The not-found text differs from the ACL text, so it shows that the gate let the command through
// and that the failure came afterwards.
TEST_F(Grants, AllowedCommandsThatNothingServesFailAsNotFound) {
  window("main", kLocal);
  for (const char* cmd : {"plugin:app|register_listener", "plugin:menu|new", "plugin:path|join"}) {
    auto answer = call("main", cmd);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, std::string("Command ") + cmd + " not found");
  }
}

TEST_F(Grants, ApplicationInformationAndWindowQueries) {
  window("main", kLocal);
  EXPECT_EQ(call("main", "plugin:app|name").json(), "Tamblor");
  EXPECT_EQ(call("main", "plugin:app|version").json(), "0.6.1");
  EXPECT_EQ(call("main", "plugin:app|identifier").json(), "com.tamblor.app");
  EXPECT_TRUE(call("main", "plugin:app|bundle_type").ok);
  // Compared with the framework's constant, so this line follows a framework upgrade, while the
  // application version above is a literal that must be changed by hand.
  EXPECT_EQ(call("main", "plugin:app|framework_version").json(), std::string(fw::FRAMEWORK_VERSION));
  EXPECT_EQ(call("main", "plugin:window|is_visible").json(), true);
  auto size = call("main", "plugin:window|inner_size").json();
  // The fixture sets only label and address, so 800 by 600 is the size a window gets when its
  // configuration gives none.
  EXPECT_EQ(size, (Json{{"width", 800}, {"height", 600}}));
  EXPECT_TRUE(call("main", "plugin:window|scale_factor").json().is_number());
}

TEST_F(Grants, PagesSendEachOtherEventsThroughTheEventCommands) {
  window("main", kLocal);
  window("quick-add", "tamblor://localhost/desktop/quick-add");
  window("tray", "tamblor://localhost/desktop/tray");
  // The answer is the listener's event id, which the unlisten call at the end has to hand back.
  auto listening = call("main", "plugin:event|listen", Json{{"event", "tamblor:local-thing-upsert"}, {"handler", 7}});
  ASSERT_TRUE(listening.ok) << listening.text;
  // Empties the record so that the two events sent below are the only ones counted.
  control().clear_emitted();

  Json row = {{"id", "8a0e"}, {"title", "Buy milk"}};
  // Names one window as the target, so delivery must be limited to "main" although three windows
  // are open.
  auto sent = call("quick-add", "plugin:event|emit_to",
                   Json{{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}},
                        {"event", "tamblor:local-thing-upsert"},
                        {"payload", row}});
  ASSERT_TRUE(sent.ok) << sent.text;
  EXPECT_TRUE(call("tray", "plugin:event|emit", Json{{"event", "tamblor:local-thing-upsert"}, {"payload", row}}).ok);
  // Lets the loop handle its pending work before the record is read.
  app_.loop().pump();

  auto events = control().emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "tamblor:local-thing-upsert");
  EXPECT_EQ(events[0].payload, row);
  EXPECT_EQ(events[0].delivered_to, std::vector<std::string>{"main"});
  // An emit without a target reaches all three windows, the sending "tray" included, although only
  // "main" called listen.
  EXPECT_EQ(events[1].delivered_to.size(), 3u);
  EXPECT_TRUE(call("main", "plugin:event|unlisten",
                   Json{{"event", "tamblor:local-thing-upsert"}, {"eventId", listening.json()}})
                  .ok);
}

TEST_F(Grants, OpenUrlKeepsToTheOpenersScope) {
  window("main", kLocal);
  struct Case {
    std::string url;
    // When empty, the "with" argument is left out of the call altogether.
    std::optional<std::string> with;
    bool opens;
  };
  const Case cases[] = {
      {"https://www.example.org/a?b=1", std::nullopt, true},
      {"http://example.org/", std::nullopt, true},
      {"mailto:help@tamblor.com", std::nullopt, true},
      {"tel:+4930123456", std::nullopt, true},
      {"file:///etc/passwd", std::nullopt, false},
      {"javascript:alert(1)", std::nullopt, false},
      {"https://www.example.org/", std::string("firefox"), false},
  };
  // Running count of addresses opened so far; it reaches 4 after the table. A refused address must
  // leave it and the record unchanged.
  std::size_t expected_opened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Json args = {{"url", c.url}};
    if (c.with) args["with"] = *c.with;
    auto answer = call("main", "plugin:opener|open_url", args);
    if (c.opens) {
      EXPECT_TRUE(answer.ok) << answer.text;
      ++expected_opened;
      // Stops the test on a wrong count, because back() on an empty list would be undefined.
      ASSERT_EQ(control().opened().size(), expected_opened);
      EXPECT_EQ(control().opened().back().target, c.url);
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.text, "Not allowed to open url " + c.url + (c.with ? " with " + *c.with : ""));
      EXPECT_EQ(control().opened().size(), expected_opened);
    }
  }

  // The login window may not open anything, whatever the address.
  window("desktop-login", kLocal);
  // The same mailto address opened from "main", so here it is the window that is refused, with the
  // gate's text.
  EXPECT_EQ(call("desktop-login", "plugin:opener|open_url", Json{{"url", "mailto:help@tamblor.com"}}).text,
            acl("plugin:opener|open_url"));
  EXPECT_EQ(control().opened().size(), expected_opened);
}

TEST_F(Grants, RevealAndClipboardReadingInTheDefaultWindows) {
  window("tray", kLocal);
  auto revealed = call("tray", "plugin:opener|reveal_item_in_dir", Json{{"paths", {"/tmp/report.pdf"}}});
  EXPECT_TRUE(revealed.ok) << revealed.text;
  ASSERT_EQ(control().opened().size(), 1u);
  // Revealing shares the record with opened addresses, and the kind tells them apart.
  EXPECT_EQ(control().opened()[0].kind, fw::headless::Opened::Kind::Reveal);

  ASSERT_TRUE(app_.clipboard().write_text("copied text").ok());
  EXPECT_EQ(call("tray", "plugin:clipboard-manager|read_text").json(), "copied text");
  // The clipboard holds text, so reading an image may well fail; the check is only that the gate
  // did not refuse it.
  EXPECT_NE(call("tray", "plugin:clipboard-manager|read_image").text, acl("plugin:clipboard-manager|read_image"));
  window("desktop-login", kLocal);
  EXPECT_EQ(call("desktop-login", "plugin:clipboard-manager|read_text").text,
            acl("plugin:clipboard-manager|read_text"));
}

TEST_F(Grants, EveryWebViewGetsTheLinkClickScriptAndWindowsTheDefaultIcon) {
  window("desktop-login", "https://tamblor.com/desktop-login");
  auto info = control().window_info("desktop-login");
  ASSERT_TRUE(info);
  bool has_script = false;
  // Any one of the scripts may carry the command name, so the results are combined over all of
  // them.
  for (const auto& s : info->init_scripts) has_script |= s.find("plugin:opener|open_url") != std::string::npos;
  EXPECT_TRUE(has_script);

  const auto& icon = app_.default_window_icon();
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  ASSERT_NE(icon.rgba, nullptr);
  // Pixels take four bytes in the order red, green, blue, alpha, so byte 3 is the alpha of the
  // first pixel, a corner of the icon.
  EXPECT_EQ(icon.rgba[3], 0) << "the corners are transparent";
}

}  // namespace
}  // namespace integration_test

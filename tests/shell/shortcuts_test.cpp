// The shortcut change transaction, its wiring to the plug-in and the preferences file, the
// start-up registration and what a press does.
#include <gtest/gtest.h>

#include "fixture.h"
#include "shell/shortcut_transaction.h"

namespace shell_test {
namespace {

// The first test runs shortcut_transaction::replace on lambdas that log their steps and fail on
// request, so order and undo are checked without an application. The others send commands from a
// settings page of a headless ShellApp and compare the places a shortcut lives: the text the
// getter returns, the plug-in's registration and the settings file. These can differ on purpose,
// so a change has to be checked in each. sc() serves both halves and dereferences the parse result
// unchecked, so it needs text that parses.
fw::Shortcut sc(const char* text) { return *fw::Shortcut::parse(text); }

// Records the steps and fails the ones named.
struct Steps {
  std::vector<std::string> log;
  std::set<std::string> failing;
  // Logs before deciding, so a failing step still appears in the log, as the expected logs below
  // require. The name is also the key in failing and the start of the error: with "persist" in the
  // set, the result is "persist failed". A named step fails each time it runs.
  base::Status step(const std::string& what) {
    log.push_back(what);
    if (failing.count(what)) return base::err(what + " failed");
    return {};
  }
};

TEST(ShortcutTransaction, EachFailingStepIsUndoneAndNamed) {
  struct Case {
    const char* what;
    // An unset old_c means there is nothing to release, an unset new_c means the shortcut is being
    // cleared.
    std::optional<fw::Shortcut> old_c, new_c;
    std::set<std::string> failing;
    std::vector<std::string> log;
    // Unset where success is expected; otherwise the complete error text, undo failures included.
    std::optional<std::string> error;
  };
  const auto A = sc("Alt+A"), B = sc("Alt+B");
  // The new combination is registered before the old one is released, so a refusal leaves the old
  // one working. Undo follows the same idea: when persist fails for A to B, the log is reg B,
  // unreg A, persist, then reg A, unreg B. A failing undo step does not stop the next one, and its
  // error is appended to the first. In the second row the texts differ but the combinations are
  // equal, so no step runs.
  const Case cases[] = {
      {"nothing to do", std::nullopt, std::nullopt, {}, {}, std::nullopt},
      {"same combination", A, sc("alt+a"), {}, {}, std::nullopt},
      {"replace", A, B, {}, {"reg Alt+B", "unreg Alt+A", "persist"}, std::nullopt},
      {"clear", A, std::nullopt, {}, {"unreg Alt+A", "persist"}, std::nullopt},
      {"register fails", A, B, {"reg Alt+B"}, {"reg Alt+B"}, "reg Alt+B failed"},
      {"unregister fails", A, B, {"unreg Alt+A"}, {"reg Alt+B", "unreg Alt+A", "unreg Alt+B"}, "unreg Alt+A failed"},
      {"unregister and its undo fail",
       A,
       B,
       {"unreg Alt+A", "unreg Alt+B"},
       {"reg Alt+B", "unreg Alt+A", "unreg Alt+B"},
       "unreg Alt+A failed; 快捷键恢复失败: unreg Alt+B failed"},
      {"persist fails",
       A,
       B,
       {"persist"},
       {"reg Alt+B", "unreg Alt+A", "persist", "reg Alt+A", "unreg Alt+B"},
       "persist failed"},
      {"persist and both undo steps fail",
       A,
       B,
       {"persist", "reg Alt+A", "unreg Alt+B"},
       {"reg Alt+B", "unreg Alt+A", "persist", "reg Alt+A", "unreg Alt+B"},
       "persist failed; 快捷键恢复失败: reg Alt+A failed; 快捷键恢复失败: unreg Alt+B failed"},
      {"first shortcut, persist fails",
       std::nullopt,
       B,
       {"persist"},
       {"reg Alt+B", "persist", "unreg Alt+B"},
       "persist failed"},
  };
  for (const auto& c : cases) {
    Steps s;
    s.failing = c.failing;
    auto st = shortcut_transaction::replace(
        c.old_c, c.new_c, [&](const fw::Shortcut& x) { return s.step("reg " + x.to_string()); },
        [&](const fw::Shortcut& x) { return s.step("unreg " + x.to_string()); }, [&] { return s.step("persist"); });
    EXPECT_EQ(s.log, c.log) << c.what;
    if (c.error) {
      // error() is read only from a failed status; an unexpected success still fails the
      // comparison under the row's name.
      EXPECT_EQ(st.ok() ? "" : st.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(st.ok()) << c.what;
    }
  }
}

class Shortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    t.mode(Mode::LocalQualified);
    t.page("settings", BUNDLE + "/settings");
  }
  // Takes Json so that one helper can send a text or the null that clears the shortcut. A
  // successful change answers "null", which is what the tests compare with.
  fw::headless::PageAnswer set(const char* cmd, Json value) { return t.call("settings", cmd, {{"shortcut", value}}); }
  // Loads the settings again on each call, so it shows what was saved and not what the state
  // holds.
  desktop::DesktopSettings file() { return desktop::load_settings(t.app); }
  // Asks by parsed combination, so spelling and letter case of the text do not matter.
  bool registered(const char* text) { return t.app.global_shortcuts().is_registered(sc(text)); }
  ShellApp t;
};

TEST_F(Shortcuts, ChangesRegisterReleaseAndPersistBothTexts) {
  EXPECT_EQ(set("set_quick_add_shortcut", "CmdOrCtrl+Shift+K").text, "null");
  EXPECT_EQ(set("set_tray_shortcut", "Alt+T").text, "null");
  EXPECT_EQ(t.call("settings", "get_quick_add_shortcut").json(), "CmdOrCtrl+Shift+K");
  EXPECT_EQ(file().quick_add_shortcut, "CmdOrCtrl+Shift+K");
  EXPECT_EQ(file().tray_shortcut, "Alt+T");
  // A replacement has two halves: the new keys must work and the old ones must stop working.
  EXPECT_EQ(set("set_quick_add_shortcut", "CmdOrCtrl+Alt+K").text, "null");
  EXPECT_FALSE(registered("CmdOrCtrl+Shift+K"));
  EXPECT_TRUE(registered("CmdOrCtrl+Alt+K"));

  // The same combination under another text: no plug-in call and no write, the getter moves.
  const auto before = base_test::slurp(t.settings_file());
  // Relies on CmdOrCtrl meaning Control where the tests run, so that both texts parse to equal
  // combinations. Afterwards the getter returns "ctrl+alt+k" while the file keeps
  // "CmdOrCtrl+Alt+K".
  EXPECT_EQ(set("set_quick_add_shortcut", "ctrl+alt+k").text, "null");
  EXPECT_EQ(t.call("settings", "get_quick_add_shortcut").json(), "ctrl+alt+k");
  EXPECT_EQ(base_test::slurp(t.settings_file()), before);

  // The other kind's combination: the plug-in refuses, nothing changes.
  auto clash = set("set_tray_shortcut", "CmdOrCtrl+Alt+K");
  // rfind with position 0 is a starts-with check; the plug-in's own wording after the prefix is
  // left open.
  EXPECT_EQ(clash.text.rfind("快捷键注册失败: ", 0), 0u) << clash.text;
  EXPECT_EQ(t.call("settings", "get_tray_shortcut").json(), "Alt+T");

  // Clearing releases and writes null; clearing again writes nothing.
  EXPECT_EQ(set("set_tray_shortcut", nullptr).text, "null");
  EXPECT_FALSE(registered("Alt+T"));
  EXPECT_EQ(file().tray_shortcut, std::nullopt);
  EXPECT_EQ(t.call("settings", "get_tray_shortcut").json(), Json(nullptr));
  EXPECT_EQ(set("set_tray_shortcut", nullptr).text, "null");

  // A text that cannot be parsed must not cost the user the shortcut that already works.
  auto bad = set("set_quick_add_shortcut", "Hyper+");
  EXPECT_EQ(bad.text.rfind("快捷键解析失败: ", 0), 0u) << bad.text;
  EXPECT_TRUE(registered("CmdOrCtrl+Alt+K"));
}

// Only combinations the page could record are taken: Control/Command or Alt, or Shift with a
// function key. Anything else leaves the registration and the file as they were.
TEST_F(Shortcuts, APlainKeyOrShiftAloneIsRefused) {
  ASSERT_EQ(set("set_quick_add_shortcut", "Alt+K").text, "null");
  for (const char* refused : {"K", "Shift+K", "F5", "Shift+Space", "Space"}) {
    auto answer = set("set_quick_add_shortcut", refused);
    EXPECT_EQ(answer.text.rfind("快捷键解析失败: ", 0), 0u) << refused << ": " << answer.text;
    EXPECT_TRUE(registered("Alt+K")) << refused;
    EXPECT_EQ(file().quick_add_shortcut, "Alt+K") << refused;
  }
  // A megabyte that would parse as Control+K: refused unread.
  std::string huge;
  while (huge.size() < (1u << 20)) huge += "Ctrl+";
  // The loop stops at 1,048,580 bytes, the first multiple of five past 1,048,576, and the K makes
  // one more. The full answer is compared because a parse error has the same prefix, and only the
  // rest shows that the length was the reason.
  huge += "K";
  EXPECT_EQ(set("set_quick_add_shortcut", huge).text, "快捷键解析失败: a shortcut longer than 256 bytes");
  EXPECT_TRUE(registered("Alt+K"));
  EXPECT_EQ(file().quick_add_shortcut, "Alt+K");
  // These go to the tray shortcut, so each one replaces the previous and Alt+K stays with the
  // other kind.
  for (const char* taken : {"Shift+F5", "Control+F12", "CmdOrCtrl+K", "Alt+Shift+1"}) {
    EXPECT_EQ(set("set_tray_shortcut", taken).text, "null") << taken;
    EXPECT_TRUE(registered(taken)) << taken;
  }
}

TEST_F(Shortcuts, AFailedSaveRestoresTheOldRegistration) {
  ASSERT_EQ(set("set_quick_add_shortcut", "Alt+K").text, "null");
  const auto before = base_test::slurp(t.settings_file());
  base::FaultyFs faulty(base::real_fs());
  // The save puts the file in place with a rename. Failing that step makes the save fail late,
  // after the plug-in has already switched from Alt+K to Alt+J, so the whole undo has to run.
  faulty.fail_nth(base::FsOp::rename, 1, EIO);
  t.state().fs = &faulty;
  auto a = set("set_quick_add_shortcut", "Alt+J");
  // The state holds a plain pointer to a local object, so the real file system goes back before
  // anything else uses it.
  t.state().fs = &base::real_fs();
  EXPECT_EQ(a.text, "写入设置失败: Input/output error");
  EXPECT_TRUE(registered("Alt+K"));
  EXPECT_FALSE(registered("Alt+J"));
  EXPECT_EQ(base_test::slurp(t.settings_file()), before);
  EXPECT_EQ(t.call("settings", "get_quick_add_shortcut").json(), "Alt+K");

  // The system refuses the new combination: the old one stays, nothing is written.
  t.control().fail_shortcuts("taken by another application");
  auto refused = set("set_quick_add_shortcut", "Alt+J");
  EXPECT_EQ(refused.text.rfind("快捷键注册失败: ", 0), 0u) << refused.text;
  EXPECT_TRUE(registered("Alt+K"));
  EXPECT_EQ(base_test::slurp(t.settings_file()), before);
}

TEST_F(Shortcuts, StartUpRegistersTheSavedTextsAndReportsTheBadOnes) {
  desktop::DesktopSettings s;
  s.quick_add_shortcut = "Nonsense+";
  s.tray_shortcut = "Alt+T";
  // Saved directly because the command would refuse the first text. It must be in the file before
  // register_saved_shortcut runs.
  ASSERT_TRUE(desktop::save_settings(t.app, s).ok());
  ::testing::internal::CaptureStderr();
  desktop::register_saved_shortcut(t.app);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("持久化快捷键解析失败，已忽略: ", 0), 0u) << err;
  // The bad text is dropped from the state, and it does not keep the tray shortcut from being
  // registered.
  EXPECT_EQ(t.call("settings", "get_quick_add_shortcut").json(), Json(nullptr));
  EXPECT_EQ(t.call("settings", "get_tray_shortcut").json(), "Alt+T");
  // The next change writes the state's texts: the unusable one becomes null in the file.
  ASSERT_EQ(set("set_tray_shortcut", "Alt+Y").text, "null");
  EXPECT_EQ(file().quick_add_shortcut, std::nullopt);
}

TEST_F(Shortcuts, PressesToggleThePanels) {
  ASSERT_EQ(set("set_quick_add_shortcut", "Alt+K").text, "null");
  ASSERT_EQ(set("set_tray_shortcut", "Alt+T").text, "null");
  EXPECT_TRUE(t.control().shortcut(sc("Alt+K"), fw::ShortcutState::Released));
  EXPECT_FALSE(t.app.get_window("quick-add"));  // releases do nothing
  t.control().shortcut(sc("Alt+K"), fw::ShortcutState::Pressed);
  EXPECT_TRUE(t.info("quick-add").visible);
  t.control().shortcut(sc("Alt+K"), fw::ShortcutState::Pressed);
  EXPECT_FALSE(t.info("quick-add").visible);
  ::testing::internal::CaptureStderr();
  t.control().shortcut(sc("Alt+T"), fw::ShortcutState::Pressed);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The shortcut has to take the keyboard path of the toggle, which is not subject to the pause
  // that icon clicks obey after the panel hides.
  EXPECT_NE(err.find("[tray] from_keyboard=true"), std::string::npos) << err;
  EXPECT_TRUE(t.info("tray").visible);
}

}  // namespace
}  // namespace shell_test

// The headless driver drives the shell's platform events end to end: a shortcut change, a
// quick-add show and hide, a tray click and a notification click, with the events sent to pages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/temp_dir.h"
#include "config/build_settings.h"

#ifdef TAMBLOR_HEADLESS_BIN
namespace {

using Json = base::json::Json;

// The driver runs as a separate process that reads one JSON command per line and writes JSON lines
// back. Its output is examined only after it has exited, so answers are found by id and not by
// their position among the events.
TEST(HeadlessDriver, DrivesTheShellsPlatformEvents) {
  base_test::TempDir dir;
  const std::string prod(config::PRODUCTION_WEB_ORIGIN);
  // The order matters. The start-up choice comes first because an undecided start-up builds no
  // main window, the shortcut is registered before it is pressed, and the quick-add session is
  // shown before it is hidden by its number. The window list is asked for after both the hide and
  // the tray click.
  const std::vector<std::string> input = {
      R"({"type":"call","id":1,"label":"offline-migration-control","cmd":"desktop_migration_continue_legacy"})",
      R"({"type":"call","id":2,"cmd":"set_quick_add_shortcut","args":{"shortcut":"CmdOrCtrl+Shift+K"}})",
      R"({"type":"shortcut","shortcut":"CmdOrCtrl+Shift+K"})",
      R"({"type":"call","id":3,"label":"quick-add","cmd":"get_quick_add_session"})",
      R"({"type":"call","id":4,"label":"quick-add","cmd":"hide_quick_add","args":{"session":1}})",
      R"({"type":"tray-click","x":900,"y":5})",
      R"({"type":"windows"})",
      R"({"type":"navigate","url":")" + prod + R"(/today"})",
      R"({"type":"notification-permission","status":2})",
      R"({"type":"call","id":5,"cmd":"desktop_send_notification","args":{"id":"n1","title":"T","body":"B","thingId":"thing-9"}})",
      R"({"type":"notifications"})",
      // The identifier the delivery carries; the click needs no wait for the delivery's answer.
      R"({"type":"notification-click","identifier":"{\"id\":\"n1\",\"origin\":\")" + prod +
          R"(\",\"thing_id\":\"thing-9\"}"})",
      R"({"type":"call","id":6,"cmd":"desktop_notification_ready"})",
  };
  {
    // The stream lives in its own block so that the file is flushed and closed before the driver
    // reads it.
    std::ofstream in(dir / "in.jsonl");
    for (const auto& l : input) in << l << "\n";
  }
  // Working folder, configuration and sockets all stay in the temporary folder, so the user's own
  // settings play no part. The timeout turns a hung driver into a non-zero exit, and stderr gets
  // its own file so that stdout holds only JSON lines.
  const std::string cmd = "cd " + dir.path().string() + " && XDG_CONFIG_HOME=" + dir.path().string() + " timeout 20 " +
                          TAMBLOR_HEADLESS_BIN + " --socket-dir " + dir.path().string() +
                          " < in.jsonl > out.jsonl 2> err.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << base_test::slurp(dir / "err.txt");
  std::vector<Json> out;
  std::istringstream lines(base_test::slurp(dir / "out.jsonl"));
  for (std::string l; std::getline(lines, l);) {
    auto j = base::json::parse(l);
    ASSERT_TRUE(j.ok()) << l;
    out.push_back(*j);
  }
  // A missing id gives null, so the streamed answer in a failure message shows whether there was
  // one.
  auto answer = [&](int id) -> Json {
    for (const auto& l : out)
      if (l["type"] == "answer" && l["id"] == id) return l;
    return nullptr;
  };
  auto count = [&](const std::string& event) {
    int n = 0;
    // The comparison adds 1 for each matching event and 0 for other lines.
    for (const auto& l : out) n += l["type"] == "event" && l["event"] == event;
    return n;
  };
  EXPECT_EQ(answer(2)["value"], Json(nullptr)) << answer(2);
  EXPECT_EQ(answer(3)["value"], 1) << answer(3);
  EXPECT_EQ(answer(4)["value"], Json(nullptr));
  EXPECT_EQ(count("quick-add:shown"), 1);
  // Both flags start false, so a window absent from the list fails the test instead of passing as
  // hidden.
  bool tray_shown = false, quick_add_hidden = false;
  for (const auto& l : out) {
    if (l["type"] != "windows") continue;
    for (const auto& w : l["windows"]) {
      if (w["label"] == "tray") tray_shown = w["visible"] == true;
      if (w["label"] == "quick-add") quick_add_hidden = w["visible"] == false;
    }
  }
  EXPECT_TRUE(tray_shown);
  EXPECT_TRUE(quick_add_hidden);
  EXPECT_EQ(answer(5)["value"], true) << answer(5);
  EXPECT_EQ(count("tamblor:notification-click"), 1);
  // The thing id travels from the send command into the delivery's identifier, back in with the
  // click, and out through the ready call, which hands the click to a page together with a token.
  EXPECT_EQ(answer(6)["value"], (Json{{"token", 1}, {"thingId", "thing-9"}})) << answer(6);
  // The log line shows that the panel was opened by the tray click and not through the shortcut's
  // path.
  EXPECT_NE(base_test::slurp(dir / "err.txt").find("[tray] from_keyboard=false"), std::string::npos);
}

}  // namespace
#endif

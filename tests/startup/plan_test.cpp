// The start-up plan over what is on disk, and the windows of each plan.
#include <sys/stat.h>

#include "fixture.h"

namespace startup_test {
namespace {

// A complete run record in the given phase. importedBootId stays null even for "imported" and
// "verified", and the plan for those phases is still VerifyImport. A different origin can be
// passed to make the record belong elsewhere.
Json run(const std::string& phase, const std::string& origin = BASE) {
  return Json{{"runId", std::string(32, 'a')},    {"ownerId", "u1"}, {"sourceOrigin", origin},
              {"localSession", session_of("u1")}, {"phase", phase},  {"importedBootId", nullptr}};
}

// What stands under one of the three names.
enum class Kind { absent, text, directory, fifo, unreadable };
// The text matters only for Kind::text; the other kinds leave it empty and are set up by the
// switch in the test.
struct Entry {
  Kind kind = Kind::absent;
  std::string text;
};
Entry text(std::string t) { return {Kind::text, std::move(t)}; }
Entry json(const Json& j) { return {Kind::text, j.dump()}; }
const Entry absent{}, directory{Kind::directory, ""}, fifo{Kind::fifo, ""}, unreadable{Kind::unreadable, ""};

TEST(StartupPlan, TheFilesOnDiskChooseThePlan) {
  struct Case {
    const char* what;
    Entry qualification, pending, activated;
    StartupPlan plan;
  };
  // A revoked identity needs no owner or session; these two members are enough to lock the launch.
  const Json revoked = {{"schemaVersion", 1}, {"revoked", true}};
  Json with_token = identity("u1");
  with_token["localSession"]["session"]["refreshToken"] = "t";
  // The rows show an order of precedence. If qualification.json exists in any form it decides
  // alone: valid opens the local copy, anything else locks, even with a staged run waiting. Next
  // comes the run record, whose phase picks import, verify or export. A record that does not parse
  // or has another origin falls back to export, but the marker turns an export into a lock. A
  // record that cannot be read at all locks without the marker.
  const std::vector<Case> cases = {
      {"nothing", absent, absent, absent, StartupPlan::ExportSource},
      {"a valid identity", json(identity("u1")), json(run("staged")), absent, StartupPlan::OpenLocal},
      {"a revoked identity", json(revoked), absent, text(""), StartupPlan::OpenLocked},
      {"another origin's identity", json(identity("u1", BASE + "/")), absent, absent, StartupPlan::OpenLocked},
      {"an identity that is not JSON", text("{"), json(run("staged")), absent, StartupPlan::OpenLocked},
      {"an identity holding a token", json(with_token), absent, absent, StartupPlan::OpenLocked},
      {"a directory as identity", directory, absent, absent, StartupPlan::OpenLocked},
      {"a FIFO as identity", fifo, absent, absent, StartupPlan::OpenLocked},
      {"an unreadable identity", unreadable, json(run("staged")), absent, StartupPlan::OpenLocked},
      {"a staged run", absent, json(run("staged")), absent, StartupPlan::ImportStaged},
      {"an imported run", absent, json(run("imported")), text("x"), StartupPlan::VerifyImport},
      {"a verified run", absent, json(run("verified")), absent, StartupPlan::VerifyImport},
      {"an exporting run", absent, json(run("exporting")), absent, StartupPlan::ExportSource},
      {"an exporting run, activated", absent, json(run("exporting")), text("{}"), StartupPlan::OpenLocked},
      {"another origin's run", absent, json(run("staged", "https://Tamblor.com")), absent, StartupPlan::ExportSource},
      {"a run that does not parse", absent, text("{\"runId\":1}"), absent, StartupPlan::ExportSource},
      {"a run that does not parse, activated", absent, text("[]"), text(""), StartupPlan::OpenLocked},
      {"a directory as run", absent, directory, absent, StartupPlan::OpenLocked},
      {"a FIFO as run", absent, fifo, absent, StartupPlan::OpenLocked},
      {"an unreadable run", absent, unreadable, absent, StartupPlan::OpenLocked},
      {"only the marker", absent, absent, text(""), StartupPlan::OpenLocked},
      {"a directory as marker", absent, absent, directory, StartupPlan::OpenLocked},
      {"a marker that cannot be examined", absent, absent, unreadable, StartupPlan::OpenLocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base_test::TempDir data;
    // Declared before the Launch that receives its address, so it is destroyed after it.
    base::FaultyFs faulty(base::real_fs());
    const fs::path root = data.path() / "desktop-offline";
    fs::create_directories(root);
    for (auto [name, entry] : {std::pair{"qualification.json", &c.qualification}, std::pair{"pending.json", &c.pending},
                               std::pair{"activated.json", &c.activated}}) {
      const fs::path p = root / name;
      switch (entry->kind) {
        case Kind::absent: break;
        case Kind::text: write_file(p, entry->text); break;
        case Kind::directory: fs::create_directory(p); break;
        // Opening a FIFO for reading normally blocks until a writer appears, and there is none
        // here. These rows would hang, not just fail, if the plan opened the file without checking
        // its type.
        case Kind::fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
        case Kind::unreadable:
          // As root permission bits stop nothing: the file system refuses it.
          write_file(p, "{}");
          // The predicates capture the path by value because they are called after this loop, when
          // p no longer exists. They match this one path, so the other two names behave normally.
          faulty.fail_nth_on(
              std::nullopt, [p](const fs::path& q) { return q == p; }, 1, EACCES);
          faulty.add_rule({std::nullopt, [p](const fs::path& q) { return q == p; }, 1, EACCES, true});
          break;
      }
    }
    Launch l(data.path(), &faulty);
    auto plan = desktop_migration::startup_plan(l.app);
    // A plan error counts as OpenLocked, since the launch opens locked in that case. A locked row
    // therefore passes whether the plan said so or failed.
    EXPECT_EQ(plan.ok() ? *plan : StartupPlan::OpenLocked, c.plan);
  }

  // A data folder that cannot be named is a plan error, which the launch opens locked.
  Launch nowhere("");
  EXPECT_EQ(desktop_migration::startup_plan(nowhere.app).error(), "MIGRATION_STORAGE_UNAVAILABLE");
  // The launch itself still succeeds: the plan error is turned into a visible, locked main window
  // and is not passed on to the caller.
  ASSERT_TRUE(nowhere.launch().ok());
  EXPECT_EQ(desktop_startup::mode(nowhere.app), Mode::LocalLocked);
  EXPECT_TRUE(nowhere.control().window_info("main")->visible);
}

TEST(StartupPlan, EachPlanOpensItsWindows) {
  {
    // A background launch of the local copy builds the main window hidden.
    base_test::TempDir data;
    // The identity alone is enough to open the local copy; neither a run record nor the marker is
    // needed beside it.
    write_file(data.path() / "desktop-offline" / "qualification.json", identity("u1").dump());
    Launch l(data.path());
    ASSERT_TRUE(l.launch(true).ok());
    EXPECT_EQ(desktop_startup::mode(l.app), Mode::LocalQualified);
    auto main = l.control().window_info("main");
    ASSERT_TRUE(main);
    EXPECT_FALSE(main->visible);
    EXPECT_FALSE(main->focused);
  }
  {
    // The export opens the control window (shown and focused even in the background) and the
    // hidden source window; a second run of the launch only builds what is missing.
    base_test::TempDir data;
    Launch l(data.path());
    ASSERT_TRUE(l.launch(true).ok());
    auto control = l.control().window_info("offline-migration-control");
    ASSERT_TRUE(control);
    EXPECT_TRUE(control->visible);
    EXPECT_EQ(control->title, "Tamblor 升级准备");
    auto source = l.control().window_info("offline-migration-source");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->url, SOURCE_URL);
    EXPECT_FALSE(source->visible);
    // The hidden source window is held to its own page: another address on the same origin is
    // refused, while the exact page is allowed.
    EXPECT_FALSE(l.control().navigate("offline-migration-source", BASE + "/login"));
    EXPECT_TRUE(l.control().navigate("offline-migration-source", SOURCE_URL));
    // Only the source window is removed, and the control window stays. The second launch must put
    // back the missing one without failing on the one that exists.
    ASSERT_TRUE(l.app.get_window("offline-migration-source")->destroy().ok());
    ASSERT_TRUE(l.launch().ok());
    EXPECT_TRUE(l.app.get_window("offline-migration-source"));
    EXPECT_TRUE(desktop_startup::source_enabled(l.app));
  }
  {
    // The import's window admits its own page only.
    base_test::TempDir data;
    write_file(data.path() / "desktop-offline" / "pending.json", run("staged").dump());
    Launch l(data.path());
    ASSERT_TRUE(l.launch().ok());
    EXPECT_FALSE(desktop_startup::source_enabled(l.app));
    EXPECT_EQ(l.control().window_info("offline-migration-target")->url, TARGET_URL);
    // The address is matched as a whole, so even the window's own page with a query added is
    // refused, as is a page of the local application.
    EXPECT_FALSE(l.control().navigate("offline-migration-target", TARGET_URL + "?x"));
    EXPECT_FALSE(l.control().navigate("offline-migration-target", "tamblor://localhost/today"));
    // A second run builds it again, which the framework refuses.
    EXPECT_FALSE(l.launch().ok());
  }
}

// The way back from an import that keeps failing: closing the target window offers the remote
// application through the control window; continuing drops the run record and nothing else.
TEST(StartupPlan, ClosingTheTargetWindowOffersTheRemoteApplication) {
  base_test::TempDir data;
  write_file(data.path() / "desktop-offline" / "pending.json", run("imported").dump());
  // Stands for the exported data. It must survive the return to the remote application, so its
  // presence is checked at the end.
  write_file(data.path() / "desktop-offline" / "staging" / std::string(32, 'a') / "blob-0.bin", "kept");
  Launch l(data.path());
  ASSERT_TRUE(l.launch().ok());
  EXPECT_TRUE(l.control().close_request("offline-migration-target"));
  // The control window appears only after the loop has run, so it cannot be looked up right after
  // the close request.
  l.app.loop().pump();
  ASSERT_TRUE(l.app.get_window("offline-migration-control"));
  auto status = l.call("offline-migration-control", "desktop_migration_status");
  EXPECT_EQ(status.json()["canContinue"], true);
  l.control().page_call("offline-migration-control", "desktop_migration_continue_legacy");
  l.app.loop().pump();
  EXPECT_EQ(desktop_startup::mode(l.app), Mode::LegacyRemote);
  // Without this record the next launch no longer finds an import to resume, so the failing import
  // does not come back. The staged blob is checked separately because it has to stay.
  EXPECT_FALSE(fs::exists(l.root() / "pending.json"));
  EXPECT_TRUE(fs::exists(l.root() / "staging" / std::string(32, 'a') / "blob-0.bin"));
  EXPECT_EQ(l.control().window_info("main")->url, "tamblor-start://localhost/index.html");
}

TEST(ControlPage, RetryAndContinueOnlyDuringTheExport) {
  base_test::TempDir data;
  Launch l(data.path());
  ASSERT_TRUE(l.launch().ok());
  // The page is the control page, but the label is not the control window's, and that alone gets
  // the call refused.
  l.page("offline-migration-control-2", "tamblor-migration://localhost/index.html");
  EXPECT_EQ(l.error("offline-migration-control-2", "desktop_migration_retry"), "DESKTOP_CALLER_DENIED");
  l.control().page_call("offline-migration-control", "desktop_migration_retry");
  l.app.loop().pump();
  // The refused call from the other window added nothing: the count is 1 from the one valid retry.
  EXPECT_EQ(l.restarts, 1);
  // A marker written meanwhile keeps the run: the mode goes back to Undecided.
  write_file(l.root() / "activated.json", "");
  EXPECT_EQ(l.error("offline-migration-control", "desktop_migration_continue_legacy"),
            "MIGRATION_LEGACY_FALLBACK_DENIED");
  EXPECT_EQ(desktop_startup::mode(l.app), Mode::Undecided);
  // With the marker gone the same call goes through, which shows that the earlier refusal left the
  // launch able to try again.
  fs::remove(l.root() / "activated.json");
  l.control().page_call("offline-migration-control", "desktop_migration_continue_legacy");
  l.app.loop().pump();
  EXPECT_EQ(desktop_startup::mode(l.app), Mode::LegacyRemote);
  // Opens the control page again under its own label, so the refusals below come from the mode,
  // now LegacyRemote, and not from an unknown caller. Their error codes differ from the caller
  // error above for the same reason.
  l.page("offline-migration-control", "tamblor-migration://localhost/index.html");
  EXPECT_EQ(l.error("offline-migration-control", "desktop_migration_retry"), "MIGRATION_RETRY_DENIED");
  EXPECT_EQ(l.error("offline-migration-control", "desktop_migration_continue_legacy"),
            "MIGRATION_LEGACY_FALLBACK_DENIED");
  // The status call still answers in this mode; it only reports that continuing is no longer on
  // offer.
  EXPECT_EQ(l.call("offline-migration-control", "desktop_migration_status").json()["canContinue"], false);
}

}  // namespace
}  // namespace startup_test

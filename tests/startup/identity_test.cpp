// The local identity: its revocation with the flush barrier, the restore after a new login,
// and the offline bootstrap.
#include <algorithm>

#include "fixture.h"

namespace startup_test {
namespace {

const std::string REVOKED = R"({"schemaVersion":1,"revoked":true})";

// A local host in LocalQualified mode with the business windows `labels` on the bundle.
struct Host {
  // No launch() here: the files are written and the mode is set by hand, so a test starts as a
  // qualified local host without the start-up choosing it. The windows open last, in that mode.
  explicit Host(std::vector<std::string> labels = {"main"}, base::FileSystem* fs = nullptr) : l(data.path(), fs) {
    write_file(l.root() / "activated.json", "{}");
    write_file(l.root() / "qualification.json", identity("u1").dump());
    desktop_startup::set_mode(l.app, Mode::LocalQualified);
    for (const auto& label : labels) l.page(label, LOCAL_PAGE);
  }
  // Declared before l, so the folder is there when l is built and outlives it.
  base_test::TempDir data;
  Launch l;
};

// Two revocations in a row, each opening a new epoch with its own list of windows to wait for. The
// barrier is ready once the listed windows have reported the flush of the current epoch.
TEST(Revocation, LocksTheModeListsTheOpenWindowsAndRewritesTheIdentity) {
  Host h({"main", "tray"});
  auto& l = h.l;
  ASSERT_TRUE(desktop_migration::revoke_local_identity(l.app).ok());
  EXPECT_EQ(desktop_startup::mode(l.app), Mode::LocalLocked);
  EXPECT_EQ(l.startup().barrier.epoch, 1u);
  EXPECT_EQ(l.startup().barrier.pending, (std::set<std::string>{"main", "tray"}));
  EXPECT_EQ(read_file(l.root() / "qualification.json"), REVOKED);
  ASSERT_EQ(l.events("desktop:identity-revoked"), 1u);
  EXPECT_EQ(l.control().emitted().back().payload, Json({{"epoch", 1}}));

  EXPECT_EQ(l.call("main", "desktop_identity_status").text, R"({"locked":true,"epoch":1})");
  // A second revocation: the first epoch is stale.
  ASSERT_TRUE(desktop_migration::revoke_local_identity(l.app).ok());
  // The epoch is 2 by now, so a report for 1 must not count for the new barrier, and tray stays
  // open.
  EXPECT_EQ(l.error("tray", "desktop_local_identity_flushed", Json{{"epoch", 1}}), "DESKTOP_FLUSH_STALE");
  EXPECT_TRUE(l.app.get_window("tray"));
  // Panels close once flushed (so their own answer goes nowhere).
  l.control().page_call("tray", "desktop_local_identity_flushed", Json{{"epoch", 2}});
  l.app.loop().pump();
  EXPECT_FALSE(l.app.get_window("tray"));
  // Tray is off the list but main is still on it. The report of main completes the barrier, and
  // main stays open.
  EXPECT_FALSE(desktop_startup::flush_barrier_ready(l.app));
  EXPECT_EQ(l.error("main", "desktop_local_identity_flushed", Json{{"epoch", 2}}), "<ok>");
  EXPECT_TRUE(l.app.get_window("main"));
  EXPECT_TRUE(desktop_startup::flush_barrier_ready(l.app));
  std::size_t preparations = 0;
  for (auto& e : l.control().emitted()) preparations += e.event == "desktop:login-preparation" && e.target == "main";
  EXPECT_EQ(preparations, 2u);

  // In another mode the flush and the status are refused; LegacyRemote survives a revocation.
  desktop_startup::set_mode(l.app, Mode::LegacyRemote);
  EXPECT_EQ(l.error("main", "desktop_identity_status"), "DESKTOP_CALLER_DENIED");
  ASSERT_TRUE(desktop_migration::revoke_local_identity(l.app).ok());
  EXPECT_EQ(desktop_startup::mode(l.app), Mode::LegacyRemote);
  // 3 is the next number after the two epochs above, yet the mode is what refuses the call: the
  // answer is not DESKTOP_FLUSH_STALE.
  EXPECT_EQ(l.error("main", "desktop_local_identity_flushed", Json{{"epoch", 3}}), "DESKTOP_CALLER_DENIED");
}

// A revocation on a worker thread locks the mode at once, but listing the windows waits for the
// main loop. Until then the barrier must report not ready, as an unlisted window is not a flushed
// one.
TEST(Revocation, OffTheMainThreadTheBarrierStaysClosedUntilTheWindowsAreListed) {
  Host h({"main"});
  auto& l = h.l;
  std::thread worker([&] { EXPECT_TRUE(desktop_migration::revoke_local_identity(l.app).ok()); });
  worker.join();
  EXPECT_EQ(desktop_startup::mode(l.app), Mode::LocalLocked);
  EXPECT_FALSE(desktop_startup::flush_barrier_ready(l.app));
  l.app.loop().pump();
  EXPECT_EQ(l.startup().barrier.pending, (std::set<std::string>{"main"}));
  EXPECT_EQ(l.events("desktop:identity-revoked"), 1u);
}

// If the new identity cannot be put in place, the revocation falls back to removing
// qualification.json and pending.json, so the old identity does not outlive a failed write. Each
// row starts from its own folder.
TEST(Revocation, TheFilesLeftByEachOutcome) {
  struct Case {
    const char* what;
    bool qualification, activated, pending;
    std::function<void(base::FaultyFs&)> faults;
    std::string answer;
    std::optional<std::string> identity_after;  // none: no file
    bool pending_after;
  };
  // The first rename is the one that moves the new qualification.json into place, so the write
  // fails at its last step before the name changes.
  auto temp_rename = [](base::FaultyFs& f) { f.fail_nth(base::FsOp::rename, 1, EIO); };
  auto temp_rename_and_unlink = [](base::FaultyFs& f) {
    f.fail_nth(base::FsOp::rename, 1, EIO);
    f.fail_nth_on(
        base::FsOp::unlink, [](const fs::path& p) { return p.filename() == "pending.json"; }, 1, EIO);
  };
  // In the last row the removal of pending.json fails too: the answer becomes
  // MIGRATION_REVOCATION_FAILED and the old identity is still on disk, unlike the row "the write
  // fails", where both files are gone. With neither qualification.json nor activated.json there is
  // nothing to revoke, and no identity file is made.
  const std::vector<Case> cases = {
      {"no local host", false, false, true, {}, "<ok>", std::nullopt, true},
      {"activated only", false, true, true, {}, "<ok>", REVOKED, true},
      {"an identity", true, false, true, {}, "<ok>", REVOKED, true},
      {"the write fails", true, true, true, temp_rename, "MIGRATION_WRITE_FAILED", std::nullopt, false},
      {"the write fails, activated only", false, true, true, temp_rename, "MIGRATION_WRITE_FAILED", std::nullopt,
       false},
      {"the write and the removal fail", true, true, true, temp_rename_and_unlink, "MIGRATION_REVOCATION_FAILED",
       identity("u1").dump(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::FaultyFs faulty(base::real_fs());
    base_test::TempDir data;
    Launch l(data.path(), &faulty);
    if (c.qualification) write_file(l.root() / "qualification.json", identity("u1").dump());
    if (c.activated) write_file(l.root() / "activated.json", "");
    if (c.pending) write_file(l.root() / "pending.json", "{}");
    // Armed after the Launch is built, so that the rename to fail is one made by the revocation.
    if (c.faults) c.faults(faulty);
    auto r = desktop_migration::revoke_local_identity(l.app);
    EXPECT_EQ(r ? std::string("<ok>") : r.error(), c.answer);
    EXPECT_EQ(desktop_startup::mode(l.app), Mode::LocalLocked);  // whatever the files did
    const fs::path q = l.root() / "qualification.json";
    EXPECT_EQ(fs::exists(q) ? std::optional(read_file(q)) : std::nullopt, c.identity_after);
    EXPECT_EQ(fs::exists(l.root() / "pending.json"), c.pending_after);
    if (c.pending && !c.pending_after) {
      // A removal lasts only once the storage root is flushed after it.
      const auto calls = faulty.calls();
      auto removal = std::find_if(calls.begin(), calls.end(), [](const auto& call) {
        return call.op == base::FsOp::unlink && call.path.filename() == "pending.json" && !call.failed;
      });
      ASSERT_NE(removal, calls.end());
      // The search starts at the removal that succeeded, since a flush of the folder before it
      // would not cover it.
      EXPECT_TRUE(std::any_of(removal, calls.end(), [&](const auto& call) {
        return call.op == base::FsOp::fsync && call.path == l.root() && !call.failed;
      }));
    }
  }
}

TEST(Restore, WritesTheNewLoginOnlyOnAnActivatedHostForTheEpochItSaw) {
  // Without windows the revocation has nothing to wait for, so the barrier is ready at once and
  // the restore can be tried without flush calls.
  Host h(std::vector<std::string>{});
  auto& l = h.l;
  write_file(l.root() / "pending.json", "{}");
  ASSERT_TRUE(desktop_migration::revoke_local_identity(l.app).ok());
  ASSERT_TRUE(desktop_startup::flush_barrier_ready(l.app));

  Json tokened = session_of("u2");
  tokened["session"]["token"] = "secret";
  // The token makes the session invalid. The refusal must leave the folder alone: the revoked file
  // and pending.json are checked to be as they were.
  EXPECT_EQ(desktop_migration::restore_login_qualification(l.app, "u2", tokened, "login-1").error(),
            "MIGRATION_IDENTITY_INVALID");
  EXPECT_EQ(read_file(l.root() / "qualification.json"), REVOKED);
  EXPECT_TRUE(fs::exists(l.root() / "pending.json"));
  // Nothing to return to before a restore.
  EXPECT_EQ(desktop_startup::identity_restored(l.app).error(), "DESKTOP_FLUSH_PENDING");

  ASSERT_TRUE(desktop_migration::restore_login_qualification(l.app, "u2", session_of("u2"), "login-1").ok());
  EXPECT_FALSE(fs::exists(l.root() / "pending.json"));
  auto written = Json::parse(read_file(l.root() / "qualification.json"));
  EXPECT_EQ(written["runId"], "login-1");
  EXPECT_TRUE(desktop_migration::valid_qualification(written, BASE));
  // A revocation between the write and the return to LocalQualified wins.
  ASSERT_TRUE(desktop_migration::revoke_local_identity(l.app).ok());
  // The restore above belongs to the earlier epoch, so the return is refused and the mode stays
  // locked until a new restore follows.
  EXPECT_EQ(desktop_startup::identity_restored(l.app).error(), "DESKTOP_FLUSH_PENDING");
  EXPECT_EQ(desktop_startup::mode(l.app), Mode::LocalLocked);

  ASSERT_TRUE(desktop_migration::restore_login_qualification(l.app, "u2", session_of("u2"), "login-2").ok());
  // The restore has to come first: the return is accepted for a qualification written since the
  // last revocation.
  ASSERT_TRUE(desktop_startup::identity_restored(l.app).ok());
  EXPECT_EQ(desktop_startup::mode(l.app), Mode::LocalQualified);

  // Without this marker the restore is refused, even though a valid qualification.json is still in
  // the folder.
  fs::remove(l.root() / "activated.json");
  EXPECT_EQ(desktop_migration::restore_login_qualification(l.app, "u2", session_of("u2"), "login-3").error(),
            "DESKTOP_LOCAL_HOST_NOT_ACTIVATED");
}

// The generation shows when the bridge is qualified: the first call gives 2, a second window gets
// the same 2, and after a revocation and a restore it is higher.
TEST(Bootstrap, QualifiesTheBridgeOnceAndAnswersTheIdentity) {
  Host h({"main", "quick-add"});
  auto& l = h.l;
  l.page("offline-migration-target", TARGET_URL);
  l.page("tray", BASE + "/desktop/tray");
  // Both windows exist but neither is a local business page: one is the migration target, the
  // other a tray on a remote page.
  EXPECT_EQ(l.error("offline-migration-target", "desktop_offline_bootstrap_v1"), "DESKTOP_LOCAL_IDENTITY_UNAVAILABLE");
  EXPECT_EQ(l.error("tray", "desktop_offline_bootstrap_v1"), "DESKTOP_LOCAL_IDENTITY_UNAVAILABLE");
  auto first = l.call("main", "desktop_offline_bootstrap_v1");
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.json()["generation"], 2);
  EXPECT_EQ(l.call("quick-add", "desktop_offline_bootstrap_v1").json()["generation"], 2);

  // The identity is read by every call.
  fs::remove(l.root() / "qualification.json");
  EXPECT_EQ(l.error("main", "desktop_offline_bootstrap_v1"), "MIGRATION_READ_FAILED");
  write_file(l.root() / "qualification.json", identity("u1").dump());

  // After a revocation the mode refuses; after a restore the bridge is qualified afresh.
  ASSERT_TRUE(l.app.get_window("tray")->destroy().ok());
  ASSERT_TRUE(desktop_migration::revoke_local_identity(l.app).ok());
  EXPECT_EQ(l.error("main", "desktop_offline_bootstrap_v1"), "DESKTOP_LOCAL_IDENTITY_UNAVAILABLE");
  l.control().page_call("quick-add", "desktop_local_identity_flushed", Json{{"epoch", 1}});
  l.app.loop().pump();
  EXPECT_EQ(l.error("main", "desktop_local_identity_flushed", Json{{"epoch", 1}}), "<ok>");
  ASSERT_TRUE(desktop_migration::restore_login_qualification(l.app, "u1", session_of("u1"), "login-1").ok());
  ASSERT_TRUE(desktop_startup::identity_restored(l.app).ok());
  auto again = l.call("main", "desktop_offline_bootstrap_v1");
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_GT(again.json()["generation"].get<std::uint64_t>(), 2u);
}

}  // namespace
}  // namespace startup_test

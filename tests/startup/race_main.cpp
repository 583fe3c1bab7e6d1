// Revocation racing the restore of a new login and the offline bootstrap (run under
// ThreadSanitizer): whatever the interleaving, the end state is consistent.
#include <atomic>
#include <thread>

#include "fixture.h"

namespace startup_test {
namespace {

TEST(IdentityRace, RevocationRacesRestoreAndBootstrap) {
  base_test::TempDir data;
  Launch l(data.path());
  const Json identity = {{"schemaVersion", 1},
                         {"revoked", false},
                         {"ownerId", "u1"},
                         {"sourceOrigin", BASE},
                         {"localSession", session_of("u1")},
                         {"runId", "r"}};
  write_file(l.root() / "activated.json", "{}");
  write_file(l.root() / "qualification.json", identity.dump());
  desktop_startup::set_mode(l.app, Mode::LocalQualified);
  fw::Window main = l.page("main", LOCAL_PAGE);

  constexpr int ROUNDS = 40;
  std::atomic<int> done{0};
  std::thread revoker([&] {
    for (int i = 0; i < ROUNDS; ++i) (void)desktop_migration::revoke_local_identity(l.app);
    ++done;
  });
  std::thread restorer([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      if (desktop_migration::restore_login_qualification(l.app, "u1", session_of("u1"), "login-" + std::to_string(i)))
        (void)desktop_startup::identity_restored(l.app);
    }
    ++done;
  });
  // The main thread bootstraps, settles the barrier and acknowledges each epoch.
  while (done.load() < 2) {
    l.app.loop().pump();
    (void)desktop_startup::desktop_offline_bootstrap_v1(l.app, main);
    std::uint64_t epoch = 0;
    {
      std::lock_guard lock(l.startup().barrier_lock);
      epoch = l.startup().barrier.epoch;
    }
    (void)desktop_startup::desktop_local_identity_flushed(l.app, main, epoch);
  }
  revoker.join();
  restorer.join();
  l.app.loop().pump();

  const Mode mode = desktop_startup::mode(l.app);
  bool generation_held = false;
  {
    std::lock_guard lock(l.startup().generation_lock);
    generation_held = l.startup().bootstrap_generation.has_value();
  }
  // A held generation belongs to a qualified mode, and a qualified mode to a valid identity.
  if (generation_held) {
    EXPECT_EQ(mode, Mode::LocalQualified);
  }
  if (mode == Mode::LocalQualified) {
    EXPECT_TRUE(desktop_migration::local_qualification(l.app).ok());
  }
  // A last revocation always ends locked and revoked on disk.
  ASSERT_TRUE(desktop_migration::revoke_local_identity(l.app).ok());
  EXPECT_EQ(desktop_startup::mode(l.app), Mode::LocalLocked);
  EXPECT_EQ(desktop_migration::local_qualification(l.app).error(), "DESKTOP_LOCAL_IDENTITY_UNAVAILABLE");
}

}  // namespace
}  // namespace startup_test

// The whole migration through `tamblor-headless`, one process per launch: the export is
// staged, the next launch imports it, the one after verifies it, and the last opens the local
// copy qualified. Each step ends with the application restarting itself (the driver starts
// again once its input ends, and that launch finds the input already closed).
#include "app/process.h"
#include "fixture.h"

namespace startup_test {
namespace {

struct Driver {
  explicit Driver(const fs::path& dir)
      : child({TAMBLOR_HEADLESS, "--socket-dir", dir.string()},
              {"XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_CACHE_HOME=" + (dir / "cache").string()}) {}

  void ready() { ASSERT_TRUE(child.read_until("\"type\":\"ready\"").has_value()); }

  Json call(const std::string& label, const std::string& cmd, const Json& args = Json::object()) {
    const int id = ++next;
    child.write_line(Json{{"type", "call"}, {"id", id}, {"label", label}, {"cmd", cmd}, {"args", args}}.dump());
    auto line = child.read_until("\"id\":" + std::to_string(id) + ",");
    EXPECT_TRUE(line.has_value()) << cmd;
    return line ? Json::parse(*line) : Json();
  }
  // A call whose success is a restart: the application starts again and, without input,
  // ends at once.
  void restart(const std::string& label, const std::string& cmd, const Json& args) {
    child.write_line(Json{{"type", "call"}, {"id", ++next}, {"label", label}, {"cmd", cmd}, {"args", args}}.dump());
    EXPECT_TRUE(child.read_until("ended without an answer").has_value()) << cmd;
    child.close_input();
    ready();
    EXPECT_EQ(child.wait(), 0) << child.stderr_text();
  }

  app_test::Child child;
  int next = 0;
};

TEST(Headless, AMigrationRunsAcrossTheApplicationsOwnRestarts) {
  base_test::TempDir dir;
  auto d1 = std::make_unique<Driver>(dir.path());
  Driver* d = d1.get();
  ASSERT_TRUE(d->child.started());
  d->ready();

  // The export launch.
  const std::string source = "offline-migration-source";
  auto begun = d->call(source, "desktop_migration_begin", Json{{"ownerId", "u1"}, {"localSession", session_of("u1")}});
  ASSERT_EQ(begun["ok"], true) << begun.dump();
  const std::string run = begun["value"];
  const std::string blob = "bytes of a blob";
  EXPECT_EQ(
      d->call(
          source, "desktop_migration_append",
          Json{{"runId", run}, {"fileId", 0}, {"offset", 0}, {"bytes", bytes_json(blob)}, {"sha256", sha(blob)}})["ok"],
      true);
  const std::string manifest = manifest_for("u1", {blob}).dump();
  EXPECT_EQ(
      d->call(source, "desktop_migration_append_manifest",
              Json{{"runId", run}, {"offset", 0}, {"bytes", bytes_json(manifest)}, {"sha256", sha(manifest)}})["ok"],
      true);
  EXPECT_EQ(d->call(source, "desktop_migration_stage",
                    Json{{"runId", run}, {"descriptor", {{"size", manifest.size()}, {"sha256", sha(manifest)}}}})["ok"],
            true);
  d->restart(source, "desktop_migration_source_restart", Json{{"runId", run}});
  auto d2 = std::make_unique<Driver>(dir.path());
  d = d2.get();
  d->ready();

  // The import launch.
  const std::string target = "offline-migration-target";
  auto context = d->call(target, "desktop_migration_target_context");
  EXPECT_EQ(context["value"], Json({{"runId", run}, {"phase", "staged"}, {"canVerify", false}}));
  EXPECT_EQ(d->call(target, "desktop_migration_read_chunk",
                    Json{{"runId", run}, {"fileId", 0}, {"offset", 0}, {"length", blob.size()}})["value"],
            bytes_json(blob));
  EXPECT_EQ(d->call(target, "desktop_migration_imported", Json{{"runId", run}})["ok"], true);
  d->restart(target, "desktop_migration_restart", Json{{"runId", run}});
  auto d3 = std::make_unique<Driver>(dir.path());
  d = d3.get();
  d->ready();

  // The verification launch.
  EXPECT_EQ(d->call(target, "desktop_migration_target_context")["value"]["canVerify"], true);
  EXPECT_EQ(d->call(target, "desktop_migration_verified", Json{{"runId", run}})["ok"], true);
  d->restart(target, "desktop_migration_restart", Json{{"runId", run}});
  auto d4 = std::make_unique<Driver>(dir.path());
  d = d4.get();
  d->ready();

  // The local copy, qualified.
  d->child.write_line(R"({"type":"windows"})");
  auto windows = d->child.read_until("\"type\":\"windows\"");
  ASSERT_TRUE(windows);
  EXPECT_NE(windows->find(R"("label":"main","url":"tamblor://localhost/today")"), std::string::npos) << *windows;
  EXPECT_EQ(windows->find("offline-migration"), std::string::npos);
  auto boot = d->call("main", "desktop_offline_bootstrap_v1");
  EXPECT_EQ(boot["value"]["ownerId"], "u1");
  EXPECT_EQ(boot["value"]["generation"], 2);
  d->child.close_input();
  EXPECT_EQ(d->child.wait(), 0) << d->child.stderr_text();
}

}  // namespace
}  // namespace startup_test

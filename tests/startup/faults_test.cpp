// Every file-system call of each writing command, failed in turn: once, and from there on (as
// a crash). Each answer is a code or a success, every JSON file of the folder holds its old or
// its new content, the cache is never behind the disk, and a fresh launch on the folder plans
// as before or as after the command. The clean run's call log shows the flush order.
#include <chrono>
#include <map>

#include "fixture.h"

namespace startup_test {
namespace {

using Calls = std::vector<base::FaultyFs::Call>;
using Files = std::map<std::string, std::string>;

// The JSON files of the folder that a reader may meet, by their path below it.
Files json_files(const fs::path& root) {
  Files out;
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    const auto name = e.path().filename().string();
    if (e.is_regular_file() && e.path().extension() == ".json" && name != "manifest.json")
      out[fs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return out;
}

// The same, with the ids that each launch makes afresh blanked.
Files normalized(const Files& files) {
  Files out;
  for (const auto& [path, text] : files) {
    auto j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) {
      out[path] = "not JSON: " + text;
      continue;
    }
    // A begin makes a new run id and an import records its own boot id: both are new content.
    if (j.is_object() && j.contains("runId")) j["runId"] = "*";
    if (j.is_object() && j.contains("importedBootId") && j["importedBootId"].is_string()) j["importedBootId"] = "*";
    std::string where = path;
    if (where.rfind("staging/", 0) == 0) where = "staging/*" + where.substr(where.find('/', 8));
    out[where] = j.dump();
  }
  return out;
}

// What the next launch on the folder would plan (an instance with the states only).
StartupPlan plan_of(const fs::path& data) {
  fw::AppBuilder builder;
  core::register_states(builder);
  auto app = builder.build(fw::Context{});
  EXPECT_TRUE(app.ok());
  app->state<desktop_migration::DesktopMigrationState>().data_dir = data;
  auto plan = desktop_migration::startup_plan(*app);
  return plan ? *plan : StartupPlan::OpenLocked;
}

struct Scenario {
  const char* name;
  // Before the launch under test, on the real file system (earlier launches).
  std::function<void(const fs::path& data)> prepare;
  // In the launch under test, through the seam, before the faults start.
  std::function<void(Launch&)> ready;
  std::function<std::string(Launch&)> act;
  StartupPlan before, after;
  bool caches_the_record;
};

std::string answer_of(base::Status s) { return s ? "<ok>" : s.error(); }

std::string begun_run(Launch& l) { return l.migration().cached ? l.migration().cached->run_id : ""; }

std::vector<Scenario> scenarios() {
  auto export_launch = [](Launch& l) { ASSERT_TRUE(l.launch().ok()); };
  auto staged = [](const fs::path& data) {
    Launch l(data);
    ASSERT_TRUE(l.launch().ok());
    export_run(l, "u1", {"blob"});
  };
  auto imported = [staged](const fs::path& data) {
    staged(data);
    Launch l(data);
    ASSERT_TRUE(l.launch().ok());
    const std::string run = l.call("offline-migration-target", "desktop_migration_target_context").json()["runId"];
    ASSERT_TRUE(l.call("offline-migration-target", "desktop_migration_imported", Json{{"runId", run}}).ok);
  };
  auto target_launch = [](Launch& l) {
    ASSERT_TRUE(l.launch().ok());
    ASSERT_TRUE(desktop_migration::current_pending(l.app).ok());
  };
  auto target_call = [](const char* cmd) {
    return [cmd](Launch& l) { return l.error("offline-migration-target", cmd, Json{{"runId", begun_run(l)}}); };
  };
  auto local_host = [](const std::string& identity_text) {
    return [identity_text](const fs::path& data) {
      write_file(data / "desktop-offline" / "activated.json", "{}");
      write_file(data / "desktop-offline" / "qualification.json", identity_text);
      write_file(data / "desktop-offline" / "pending.json", "{}");
    };
  };
  return {
      {"begin",
       {},
       export_launch,
       [](Launch& l) {
         return l.error("offline-migration-source", "desktop_migration_begin",
                        Json{{"ownerId", "u1"}, {"localSession", session_of("u1")}});
       },
       StartupPlan::ExportSource,
       StartupPlan::ExportSource,
       true},
      {"stage",
       {},
       [](Launch& l) {
         ASSERT_TRUE(l.launch().ok());
         export_run(l, "u1", {"blob", ""}, false);
       },
       [](Launch& l) {
         const std::string manifest = manifest_for("u1", {"blob", ""}).dump();
         return l.error(
             "offline-migration-source", "desktop_migration_stage",
             Json{{"runId", begun_run(l)}, {"descriptor", {{"size", manifest.size()}, {"sha256", sha(manifest)}}}});
       },
       StartupPlan::ExportSource,
       StartupPlan::ImportStaged,
       true},
      {"imported", staged, target_launch, target_call("desktop_migration_imported"), StartupPlan::ImportStaged,
       StartupPlan::VerifyImport, true},
      {"verified", imported, target_launch, target_call("desktop_migration_verified"), StartupPlan::VerifyImport,
       StartupPlan::OpenLocal, true},
      {"revoke", local_host(identity("u1").dump()),
       [](Launch& l) { desktop_startup::set_mode(l.app, Mode::LocalQualified); },
       [](Launch& l) { return answer_of(desktop_migration::revoke_local_identity(l.app)); }, StartupPlan::OpenLocal,
       StartupPlan::OpenLocked, false},
      {"restore", local_host(R"({"schemaVersion":1,"revoked":true})"),
       [](Launch& l) { desktop_startup::set_mode(l.app, Mode::LocalLocked); },
       [](Launch& l) {
         return answer_of(desktop_migration::restore_login_qualification(l.app, "u2", session_of("u2"), "login-1"));
       },
       StartupPlan::OpenLocked, StartupPlan::OpenLocal, false},
      {"continue",
       {},
       [](Launch& l) {
         ASSERT_TRUE(l.launch().ok());
         ASSERT_TRUE(l.call("offline-migration-source", "desktop_migration_begin",
                            Json{{"ownerId", "u1"}, {"localSession", session_of("u1")}})
                         .ok);
       },
       [](Launch& l) {
         auto control = *l.app.get_window("offline-migration-control");
         return answer_of(desktop_startup::continue_legacy(l.app, control));
       },
       StartupPlan::ExportSource,
       StartupPlan::ExportSource,
       true},
  };
}

// The writer's flush order in a clean run: a temporary file is synced before its rename, the
// directory after it, and every directory made is followed by a flush of its parent.
void expect_flush_order(const Calls& calls) {
  auto dir_flushed_after = [&](std::size_t i, const fs::path& dir) {
    for (std::size_t j = i + 1; j + 1 < calls.size(); ++j)
      if (calls[j].op == base::FsOp::open && calls[j].path == dir && calls[j + 1].op == base::FsOp::fsync &&
          calls[j + 1].path == dir)
        return true;
    return false;
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    if (c.op == base::FsOp::rename && c.path.extension() == ".tmp") {
      bool synced = false;
      for (std::size_t j = 0; j < i; ++j) synced |= calls[j].op == base::FsOp::fsync && calls[j].path == c.path;
      EXPECT_TRUE(synced) << c.path;
      EXPECT_TRUE(dir_flushed_after(i, c.path.parent_path())) << c.path;
    }
    if (c.op == base::FsOp::mkdir) {
      EXPECT_TRUE(dir_flushed_after(i, c.path.parent_path())) << c.path;
    }
    if (c.op == base::FsOp::unlink && c.path.filename() == "pending.json") {
      EXPECT_TRUE(dir_flushed_after(i, c.path.parent_path()));
    }
  }
}

class EveryCall : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EveryCall, FailsCleanly) {
  const auto started = std::chrono::steady_clock::now();
  {
    const Scenario s = scenarios().at(GetParam());
    SCOPED_TRACE(s.name);
    base_test::TempDir prepared;
    if (s.prepare) s.prepare(prepared.path());
    auto fresh_copy = [&](const fs::path& to) {
      fs::copy(prepared.path(), to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    };

    // The clean run: its calls, and the files before and after.
    base_test::TempDir clean;
    fresh_copy(clean.path());
    Files before, after;
    std::size_t count = 0;
    {
      base::FaultyFs faulty(base::real_fs());
      Launch l(clean.path(), &faulty);
      s.ready(l);
      before = normalized(json_files(l.root()));
      const std::size_t start = faulty.calls().size();
      ASSERT_EQ(s.act(l), "<ok>");
      auto calls = faulty.calls();
      calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(start));
      count = calls.size();
      expect_flush_order(calls);
      after = normalized(json_files(l.root()));
    }
    ASSERT_EQ(plan_of(clean.path()), s.after);
    ASSERT_GT(count, 0u);

    for (std::size_t n = 1; n <= count; ++n) {
      for (bool crash : {false, true}) {
        SCOPED_TRACE(std::to_string(n) + (crash ? " on" : " once"));
        base_test::TempDir data;
        fresh_copy(data.path());
        base::FaultyFs faulty(base::real_fs());
        Launch l(data.path(), &faulty);
        s.ready(l);
        faulty.add_rule({std::nullopt, {}, static_cast<int>(n), EIO, crash});
        const std::string answer = s.act(l);
        faulty.clear_rules();
        EXPECT_TRUE(answer == "<ok>" || answer.rfind("MIGRATION_", 0) == 0 || answer.rfind("DESKTOP_", 0) == 0)
            << answer;
        const Files now = json_files(l.root());
        for (const auto& [path, text] : normalized(now)) {
          const bool old_text = before.count(path) && before.at(path) == text;
          const bool new_text = after.count(path) && after.at(path) == text;
          EXPECT_TRUE(old_text || new_text) << path << ": " << text;
          if (answer == "<ok>") {
            EXPECT_TRUE(new_text) << path;
          }
        }
        if (s.caches_the_record) {
          // The cache is never behind the disk.
          const auto& cached = l.migration().cached;
          if (now.count("pending.json") && cached) {
            EXPECT_EQ(desktop_migration::pending_json(*cached).dump(), now.at("pending.json"));
          }
          if (!now.count("pending.json") && std::string(s.name) == "continue") {
            EXPECT_FALSE(cached.has_value());
          }
        }
        const StartupPlan plan = plan_of(data.path());
        EXPECT_TRUE(plan == s.before || plan == s.after) << static_cast<int>(plan);
        if (answer == "<ok>") {
          EXPECT_EQ(plan, s.after);
        }
      }
    }
  }
  std::cerr << "fault injection of " << scenarios().at(GetParam()).name << " took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(FaultInjection, EveryCall, ::testing::Range<std::size_t>(0, 7),
                         [](const auto& info) { return std::string(scenarios().at(info.param).name); });

// A failed write or flush of a chunk leaves the file as it was, so the page's resend succeeds.
TEST(FaultInjection, AFailedChunkWriteIsUndoneSoTheResendSucceeds) {
  for (base::FsOp op : {base::FsOp::write, base::FsOp::fsync}) {
    SCOPED_TRACE(base::fs_op_name(op));
    base_test::TempDir data;
    base::FaultyFs faulty(base::real_fs());
    Launch l(data.path(), &faulty);
    ASSERT_TRUE(l.launch().ok());
    const std::string run = l.call("offline-migration-source", "desktop_migration_begin",
                                   Json{{"ownerId", "u1"}, {"localSession", session_of("u1")}})
                                .json();
    auto append = [&](std::uint64_t offset, const std::string& bytes) {
      return l.error(
          "offline-migration-source", "desktop_migration_append",
          Json{
              {"runId", run}, {"fileId", 0}, {"offset", offset}, {"bytes", bytes_json(bytes)}, {"sha256", sha(bytes)}});
    };
    ASSERT_EQ(append(0, "abc"), "<ok>");
    faulty.fail_nth_on(
        op, [](const fs::path& p) { return p.filename() == "blob-0.bin"; }, 1, ENOSPC);
    EXPECT_EQ(append(3, "defg"), "MIGRATION_WRITE_FAILED");
    EXPECT_EQ(read_file(l.root() / "staging" / run / "blob-0.bin"), "abc");
    // A resend of what is already there is answered only once it is flushed.
    faulty.fail_nth_on(
        base::FsOp::fsync, [](const fs::path& p) { return p.filename() == "blob-0.bin"; }, 1, EIO);
    EXPECT_EQ(append(0, "abc"), "MIGRATION_WRITE_FAILED");
    EXPECT_EQ(append(3, "defg"), "<ok>");
    EXPECT_EQ(read_file(l.root() / "staging" / run / "blob-0.bin"), "abcdefg");
  }
}

// A temporary name left by an earlier process is never removed: the writer takes the next.
TEST(FaultInjection, ALeftoverTemporaryFileIsKeptAndTheNextNameTaken) {
  base_test::TempDir data;
  Launch l(data.path());
  const fs::path root = l.root();
  const std::string pid = std::to_string(::getpid());
  write_file(root / ("activated." + pid + ".0.tmp"), "someone else's");
  ASSERT_TRUE(desktop_migration::atomic_json(l.app, root / "activated.json", Json{{"schemaVersion", 1}}).ok());
  EXPECT_EQ(read_file(root / ("activated." + pid + ".0.tmp")), "someone else's");
  EXPECT_EQ(read_file(root / "activated.json"), R"({"schemaVersion":1})");
  EXPECT_EQ(l.migration().write_sequence.load(), 2u);
}

}  // namespace
}  // namespace startup_test

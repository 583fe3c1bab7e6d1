// One launch of the application on the headless backend, with the product's states and
// dispatcher, keeping its migration folder in a test folder. A second Launch on the same
// folder is the next launch: a fresh boot id, write sequence and start-up state.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/temp_dir.h"
#include "config/app_context.h"
#include "core/app.h"
#include "core/dispatcher.h"
#include "framework/app.h"
#include "framework/headless/control.h"
#include "shell/desktop.h"
#include "startup/migration.h"
#include "startup/startup.h"
#include "test_app.h"

namespace startup_test {

namespace fs = std::filesystem;
using Json = base::json::Json;
using desktop_migration::StartupPlan;
using desktop_startup::Mode;

inline const std::string BASE = "https://tamblor.com";
inline const std::string SOURCE_URL = BASE + "/desktop-migration";
inline const std::string TARGET_URL = "tamblor://localhost/migration-target.html";
inline const std::string LOCAL_PAGE = "tamblor://localhost/today";

// Construction does not run the start-up: a test calls launch() for that, or writes files and sets
// the mode itself to begin in a chosen state.
class Launch : public test_support::TestApp {
 public:
  // With a null fs the state keeps the file system it already has. A given one is borrowed and has
  // to outlive the Launch, so tests declare it first. The restart hook counts instead of
  // restarting, so the test process carries on.
  explicit Launch(const fs::path& data, base::FileSystem* fs = nullptr) : TestApp(test_support::build_app()) {
    desktop::initialize_preferences(app);
    migration().data_dir = data;
    if (fs) migration().fs = fs;
    startup().restart = [this](const fw::App&) { ++restarts; };
  }
  // Windows go first and the loop is pumped after them, so that work left on the loop by their
  // closing runs while app and the restart counter still exist.
  ~Launch() {
    for (auto& w : app.windows()) (void)w.destroy();
    app.loop().pump();
  }
  // The restart hook holds this, so a copy would carry a hook that counts on the first object.
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  desktop_migration::DesktopMigrationState& migration() {
    return app.state<desktop_migration::DesktopMigrationState>();
  }
  desktop_startup::DesktopStartupState& startup() { return app.state<desktop_startup::DesktopStartupState>(); }
  fs::path root() { return *desktop_migration::storage_root(app); }

  base::Status launch(bool background = false) { return desktop_startup::initialize(app, background); }

  fw::Window page(const std::string& label, const std::string& url) { return window(label, url); }

  // The error string of a call that must fail ("<ok>" when it succeeded).
  std::string error(const std::string& label, const std::string& cmd, Json args = Json::object()) {
    auto a = call(label, cmd, std::move(args));
    return a.ok ? "<ok>" : a.text;
  }

  // How many events named `name` were emitted.
  std::size_t events(const std::string& name) { return TestApp::events(name).size(); }

  int restarts = 0;
};

inline std::string sha(std::string_view bytes) { return base::sha256_hex(bytes); }

// Bytes go as numbers from 0 to 255: "abc" becomes [97,98,99]. The loop variable is unsigned
// because a plain char may be signed, and the byte 0xFF would then be sent as -1.
inline Json bytes_json(std::string_view bytes) {
  Json a = Json::array();
  for (unsigned char c : bytes) a.push_back(c);
  return a;
}

// The same owner stands in user.id and session.userId. The session has no token: the restore test
// adds one to get a refusal.
inline Json session_of(const std::string& owner) {
  return Json{{"user", {{"id", owner}, {"name", "N"}}}, {"session", {{"userId", owner}, {"expiresAt", "x"}}}};
}

// A valid "qualification.json" of `owner` for `origin`.
inline Json identity(const std::string& owner, const std::string& origin = BASE) {
  return Json{{"schemaVersion", 1},
              {"revoked", false},
              {"ownerId", owner},
              {"sourceOrigin", origin},
              {"localSession", session_of(owner)},
              {"runId", "r"}};
}

// A manifest for `owner` whose blobs are `blobs` (each cut into chunks of `chunk` bytes).
inline Json manifest_for(const std::string& owner, const std::vector<std::string>& blobs,
                         std::size_t chunk = desktop_migration::CHUNK_BYTES) {
  Json tables = Json::array();
  for (const char* name :
       {"agentCreateApplied", "calendars", "events", "localAccountSwitchStash", "localAttachmentDeletions",
        "localSyncAccountMeta", "localThingArchives", "localThingAttachmentBlobs", "localThingLifecycleOps",
        "localThings", "localThingsSyncBase", "localThingsSyncMeta", "messages", "noteConflictCopies", "sessions"})
    tables.push_back(Json{{"name", name},
                          {"keyPath", "id"},
                          {"autoIncrement", false},
                          {"indexes", Json::array()},
                          {"records", Json::array()}});
  Json entries = Json::array();
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    Json chunks = Json::array();
    std::size_t offset = 0;
    // The body runs once before the condition, so an empty blob still gets one chunk, of offset 0
    // and size 0. With chunk 3, "abcdefg" gives offsets 0, 3 and 6 with sizes 3, 3 and 1. A
    // non-empty blob needs a chunk above 0, or offset would not advance.
    do {
      std::string piece = blobs[i].substr(offset, chunk);
      chunks.push_back(Json{{"offset", offset}, {"size", piece.size()}, {"sha256", sha(piece)}});
      offset += piece.size();
    } while (offset < blobs[i].size());
    entries.push_back(Json{{"id", i}, {"size", blobs[i].size()}, {"type", ""}, {"chunks", chunks}});
  }
  return Json{{"schemaVersion", 1},
              {"databaseVersion", 180},
              {"ownerId", owner},
              {"tables", tables},
              {"localStorage", {{"tamblor-local-tbthings:owner", owner}, {"theme", "dark"}}},
              {"blobs", entries}};
}

// A missing file reads as an empty string, so a test that must tell the two apart asks fs::exists
// as well.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Writes straight to the disk, past any FaultyFs, so preparing files neither uses up a fault nor
// shows in its call log. An existing file is replaced.
inline void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The export half as the source page drives it, in a launch whose plan is the export.
struct Exported {
  std::string run_id;
  std::string manifest;
};
// Sends begin, the pieces of each blob, the manifest and then the stage call. Checks are EXPECT,
// since ASSERT cannot be used in a function that returns a value; a failed begin returns empty
// strings, as there is no run id to go on with.
inline Exported export_run(Launch& l, const std::string& owner, const std::vector<std::string>& blobs,
                           bool stage = true) {
  Exported out;
  auto begun = l.call("offline-migration-source", "desktop_migration_begin",
                      Json{{"ownerId", owner}, {"localSession", session_of(owner)}});
  EXPECT_TRUE(begun.ok) << begun.text;
  if (!begun.ok) return out;
  out.run_id = begun.json().get<std::string>();
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    std::size_t offset = 0;
    do {
      // Cut by the same CHUNK_BYTES that manifest_for uses by default, so each piece sent has the
      // offset, size and hash the manifest lists.
      std::string piece = blobs[i].substr(offset, desktop_migration::CHUNK_BYTES);
      auto a = l.call("offline-migration-source", "desktop_migration_append",
                      Json{{"runId", out.run_id},
                           {"fileId", i},
                           {"offset", offset},
                           {"bytes", bytes_json(piece)},
                           {"sha256", sha(piece)}});
      EXPECT_TRUE(a.ok) << a.text;
      offset += piece.size();
    } while (offset < blobs[i].size());
  }
  out.manifest = manifest_for(owner, blobs).dump();
  auto m = l.call(
      "offline-migration-source", "desktop_migration_append_manifest",
      Json{{"runId", out.run_id}, {"offset", 0}, {"bytes", bytes_json(out.manifest)}, {"sha256", sha(out.manifest)}});
  EXPECT_TRUE(m.ok) << m.text;
  // Stops with all bytes handed over but the run not staged, so that a test can make the stage
  // call itself, as the fault scenario does.
  if (!stage) return out;
  auto staged = l.call(
      "offline-migration-source", "desktop_migration_stage",
      Json{{"runId", out.run_id}, {"descriptor", {{"size", out.manifest.size()}, {"sha256", sha(out.manifest)}}}});
  EXPECT_TRUE(staged.ok) << staged.text;
  return out;
}

}  // namespace startup_test

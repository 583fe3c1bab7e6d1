// Staged chunk writes: 256 KiB chunks appended through the page wire and the dispatcher
// (decoding, digest, append and a full flush each), against a raw write-and-fsync loop on
// the same file system. Run by hand, in a folder on the disk of interest:
//   TMPDIR=/path/on/disk build/default/bench/migration/migration_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "base/json.h"
#include "base/sha256.h"
#include "config/app_context.h"
#include "core/app.h"
#include "core/dispatcher.h"
#include "framework/app.h"
#include "framework/headless/control.h"
#include "shell/desktop.h"
#include "startup/migration.h"
#include "startup/startup.h"

namespace {

namespace fs = std::filesystem;
using Json = base::json::Json;
constexpr std::size_t kChunk = 262144;

const std::string& chunk() {
  static const std::string bytes = [] {
    std::mt19937 rng(7);
    std::string b(kChunk, '\0');
    for (auto& c : b) c = static_cast<char>(rng());
    return b;
  }();
  return bytes;
}

fs::path fresh_dir(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp ? tmp : "/tmp") / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void AppendThroughDispatcher(benchmark::State& state) {
  const fs::path data = fresh_dir("tamblor-migration-bench");
  fw::AppBuilder builder;
  core::register_states(builder);
  builder.invoke_handler(core::dispatch_command);
  auto context = config::generate_context();
  fw::App app = *builder.build(core::to_framework_context(std::move(*context)));
  desktop::initialize_preferences(app);
  app.state<desktop_migration::DesktopMigrationState>().data_dir = data;
  (void)desktop_startup::initialize(app, false);
  auto& control = fw::headless::control(app);
  const std::string label = "offline-migration-source";
  auto begun = control
                   .page_call(label, "desktop_migration_begin",
                              Json{{"ownerId", "u"},
                                   {"localSession", {{"user", {{"id", "u"}}}, {"session", {{"userId", "u"}}}}}})
                   .wait(app);
  const std::string run = begun->json();
  std::optional<std::string> answer;
  control.watch_page(label, [&](const std::string& script) { answer = script; });
  const std::string head = R"({"kind":"invoke","id":)";
  const std::string middle = R"(,"cmd":"desktop_migration_append","key":")" + app.invoke_key() +
                             R"(","args":{"runId":")" + run + R"(","fileId":0,"offset":)";
  const std::string tail =
      R"(,"bytes":)" +
      base::json::encode_bytes(std::span(reinterpret_cast<const std::uint8_t*>(chunk().data()), chunk().size())) +
      R"(,"sha256":")" + base::sha256_hex(chunk()) + "\"}}";
  std::uint64_t offset = 0;
  int id = 0;
  for (auto _ : state) {
    answer.reset();
    control.page_message(label, head + std::to_string(++id) + middle + std::to_string(offset) + tail);
    // Waits as the application's loop does, without spinning a core.
    app.loop().spin_until([&] { return answer.has_value(); }, fw::Clock::now() + std::chrono::seconds(30));
    if (!answer || answer->find(R"("ok":true)") == std::string::npos) {
      state.SkipWithError(answer ? answer->substr(0, 200).c_str() : "no answer");
      break;
    }
    offset += kChunk;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(offset));
  for (auto& w : app.windows()) (void)w.destroy();
  app.loop().pump();
  fs::remove_all(data);
}

void RawWriteAndFsync(benchmark::State& state) {
  const fs::path dir = fresh_dir("tamblor-migration-bench-raw");
  int fd = ::open((dir / "blob-0.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::uint64_t written = 0;
  for (auto _ : state) {
    if (::write(fd, chunk().data(), chunk().size()) != static_cast<ssize_t>(chunk().size()))
      state.SkipWithError("write");
    if (::fsync(fd) != 0) state.SkipWithError("fsync");
    written += kChunk;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(written));
  ::close(fd);
  fs::remove_all(dir);
}

BENCHMARK(AppendThroughDispatcher)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(RawWriteAndFsync)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

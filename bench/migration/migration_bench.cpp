// Staged chunk writes: 256 KiB chunks appended through the page wire and the dispatcher
// (decoding, digest, append and a full flush each), against a raw write-and-fsync loop on
// the same file system. Run by hand, in a folder on the disk of interest:
//   TMPDIR=/path/on/disk build/default/bench/migration/migration_bench
//
// The chunk travels as the page sends it: as a byte view (the page script posts its base64
// beside the message, and the backend decodes it on the main thread before the message is
// read; `bytes:1`), or as an array of numbers (`bytes:0`); with one call at a time or two in
// flight as the migration library keeps them (`inflight`). Beside the rate, per chunk:
// `main_ms`, the main thread's processor time (the base64 decode, reading the message, the
// run's checks, handing the answer to the page); `flush_ms`, the raw loop's time per chunk;
// `main_share`, the first over the second; `vs_raw`, the rate over the raw loop's. The raw
// loop of the ratio runs right before each case, in the same folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "base/base64.h"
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

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds per chunk of `chunks` raw writes and flushes of a file in `dir`.
double raw_seconds_per_chunk(const fs::path& dir, std::size_t chunks) {
  int fd = ::open((dir / "raw.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < chunks; ++i) {
    if (::write(fd, chunk().data(), chunk().size()) != static_cast<ssize_t>(chunk().size()) || ::fsync(fd) != 0)
      std::abort();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ::close(fd);
  fs::remove(dir / "raw.bin");
  return seconds / static_cast<double>(chunks ? chunks : 1);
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

// The writer's own part: append_chunk on the real file system, its digest made beforehand.
void AppendChunkAlone(benchmark::State& state) {
  const fs::path dir = fresh_dir("tamblor-migration-bench-writer");
  const std::optional<std::string> digest = base::sha256_hex(chunk());
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(chunk().data()), chunk().size());
  std::uint64_t offset = 0;
  for (auto _ : state) {
    if (!desktop_migration::append_chunk(base::real_fs(), dir / "blob-0.bin", offset, bytes, *digest, digest)) {
      state.SkipWithError("append");
      break;
    }
    offset += kChunk;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(offset));
  fs::remove_all(dir);
}

void AppendThroughDispatcher(benchmark::State& state) {
  const bool as_view = state.range(0) != 0;
  const std::size_t inflight = static_cast<std::size_t>(state.range(1));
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
  std::size_t answered = 0;
  std::optional<std::string> failed;
  control.watch_page(label, [&](const std::string& script) {
    if (script.find(R"("kind":"answer")") == std::string::npos) return;
    ++answered;
    if (!failed && script.find(R"("ok":true)") == std::string::npos) failed = script.substr(0, 200);
  });
  const std::string head = R"({"kind":"invoke","id":)";
  const std::string middle = R"(,"cmd":"desktop_migration_append","key":")" + app.invoke_key() +
                             R"(","args":{"runId":")" + run + R"(","fileId":0,"offset":)";
  const std::string sha = base::sha256_hex(chunk());
  const std::string tail = as_view ? R"(,"bytes":"__BYTES__:0","sha256":")" + sha + R"("},"binary":1})"
                                   : R"(,"bytes":)" +
                                         base::json::encode_bytes(std::span(
                                             reinterpret_cast<const std::uint8_t*>(chunk().data()), chunk().size())) +
                                         R"(,"sha256":")" + sha + "\"}}";
  // What the page script posts beside the message: the chunk's base64.
  const std::string posted = base::base64_encode(chunk());
  std::uint64_t offset = 0;
  std::size_t sent = 0;
  auto wait_for = [&](std::size_t n) {
    // Waits as the application's loop does, without spinning a core.
    return app.loop().spin_until([&] { return answered >= n || failed.has_value(); },
                                 fw::Clock::now() + std::chrono::seconds(30));
  };
  // The disk's pace drifts on a shared machine: the raw loop it is set against runs right
  // before, in the same folder, for as many chunks (at most 1000).
  const double raw = raw_seconds_per_chunk(data, std::min<std::size_t>(state.max_iterations, 1000));
  double page_seconds = 0;
  const double cpu_before = thread_cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The page's part, the message's text, is not the main thread's.
    const double page_before = thread_cpu_seconds();
    std::string text = head + std::to_string(++sent) + middle + std::to_string(offset) + tail;
    page_seconds += thread_cpu_seconds() - page_before;
    if (as_view) {
      // As the backend hands the page's base64 to the reader: decoded once, on the main thread.
      auto bytes = base::base64_decode_bytes(posted);
      std::vector<std::vector<std::uint8_t>> parts;
      parts.push_back(std::move(*bytes));
      control.page_message(label, std::move(text), std::move(parts));
    } else {
      control.page_message(label, std::move(text));
    }
    offset += kChunk;
    if (sent >= inflight && !wait_for(sent - inflight + 1)) {
      state.SkipWithError("no answer");
      break;
    }
    if (failed) {
      state.SkipWithError(failed->c_str());
      break;
    }
  }
  if (!failed && !wait_for(sent)) state.SkipWithError("no answer");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double main_seconds = thread_cpu_seconds() - cpu_before - page_seconds;
  const double chunks = static_cast<double>(sent ? sent : 1);
  state.counters["main_ms"] = main_seconds / chunks * 1e3;
  state.counters["flush_ms"] = raw * 1e3;
  state.counters["main_share"] = main_seconds / chunks / raw;
  state.counters["vs_raw"] = raw / (seconds / chunks);
  state.SetBytesProcessed(static_cast<std::int64_t>(offset));
  control.watch_page(label, {});
  for (auto& w : app.windows()) (void)w.destroy();
  app.loop().pump();
  fs::remove_all(data);
}

BENCHMARK(RawWriteAndFsync)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(AppendChunkAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(AppendThroughDispatcher)
    ->ArgNames({"bytes", "inflight"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// serve_bundle_request for a large script against reading the same plain file from disk, and
// the bundle's start-up cost: what the process holds of the map before the first request, and
// the cost of the first lookup and the first request.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "config/assets/bundle_server.h"
#include "config/assets/embedded.h"

namespace tamblor_bench {
extern const config::AssetMap LARGE_ASSET_MAP;
}

namespace {

using tamblor_bench::LARGE_ASSET_MAP;

const config::BundleRequest LARGE{"GET", "tamblor://localhost/large.js", "tamblor://localhost"};

void BM_ServeLargeScriptFromMap(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    config::BundleResponse r = config::serve_bundle_request(LARGE_ASSET_MAP, LARGE);
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["plain_bytes"] = static_cast<double>(bytes);
  state.counters["stored_bytes"] = static_cast<double>(LARGE_ASSET_MAP.find("/large.js")->data.size());
}
BENCHMARK(BM_ServeLargeScriptFromMap)->Unit(benchmark::kMicrosecond);

void BM_ReadLargeScriptFromDisk(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const int fd = ::open(TAMBLOR_LARGE_SCRIPT, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("cannot open the plain script");
      break;
    }
    // The best case for the disk: the size is known, so one buffer and one read.
    struct stat st {};
    ::fstat(fd, &st);
    std::vector<std::uint8_t> body(static_cast<std::size_t>(st.st_size));
    std::size_t used = 0;
    while (used < body.size()) {
      const ssize_t n = ::read(fd, body.data() + used, body.size() - used);
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    body.resize(used);
    bytes = used;
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReadLargeScriptFromDisk)->Unit(benchmark::kMicrosecond);

void BM_ServeEmbeddedRoute(benchmark::State& state) {
  const config::BundleRequest today{"GET", "tamblor://localhost/today", "tamblor://localhost"};
  for (auto _ : state) benchmark::DoNotOptimize(config::serve_bundle_request(config::EMBEDDED_ASSET_MAP, today));
}
BENCHMARK(BM_ServeEmbeddedRoute)->Unit(benchmark::kMicrosecond);

// What the map asks of the first request beyond decoding: one hash, one comparison.
void BM_FirstLookup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(LARGE_ASSET_MAP.find("/large.js"));
}
BENCHMARK(BM_FirstLookup);

// Start-up: the map is constant data, so nothing is decoded, copied or allocated for it before
// the first request. The heap in use at entry to main shows it: were the large map decoded
// at start, it would hold at least its plain size.
void report_startup() {
  const std::size_t heap_at_main = ::mallinfo2().uordblks;
  const auto t0 = std::chrono::steady_clock::now();
  const config::BundleResponse first = config::serve_bundle_request(LARGE_ASSET_MAP, LARGE);
  const auto t1 = std::chrono::steady_clock::now();
  std::size_t stored = 0, plain = 0;
  for (const auto& e : config::EMBEDDED_ASSET_MAP.entries) stored += e.data.size(), plain += e.plain_size;
  std::printf("bundle start-up: embedded map %zu files, %zu bytes stored for %zu plain; tables constant-initialised\n",
              config::EMBEDDED_ASSET_MAP.entries.size(), stored, plain);
  std::printf("bundle start-up: heap in use at entry to main %zu bytes (large map: %zu bytes plain, %zu stored)\n",
              heap_at_main, first.body.size(), LARGE_ASSET_MAP.find("/large.js")->data.size());
  std::printf("bundle start-up: first request of /large.js after start %.0f us\n",
              std::chrono::duration<double, std::micro>(t1 - t0).count());
}

}  // namespace

int main(int argc, char** argv) {
  report_startup();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

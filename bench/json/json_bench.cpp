// Byte data crosses the page bridge as JSON arrays of up to 262,144 numbers. These compare
// the DOM-free path with nlohmann's DOM on the same texts:
//   build/default/bench/json/json_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

namespace json = base::json;
constexpr std::size_t kChunk = 262144;

const std::vector<std::uint8_t>& chunk() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::mt19937 rng(42);
    std::vector<std::uint8_t> b(kChunk);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }();
  return bytes;
}

// The arguments of an upload write call carrying one full chunk.
const std::string& write_args() {
  static const std::string text =
      R"({"generation":3,"uploadId":"2f1c","offset":524288,"bytes":)" + json::encode_bytes(chunk()) + "}";
  return text;
}

void DecodeBytesArgs_Fast(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = json::ArgsDocument::parse(write_args());
    auto bytes = json::decode_bytes(*doc->member("bytes"));
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * write_args().size()));
}

void DecodeBytesArgs_Dom(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = json::Json::parse(write_args());
    auto bytes = doc["bytes"].get<std::vector<std::uint8_t>>();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * write_args().size()));
}

// A download chunk answer: {"bytes":[...],"done":false}.
void EncodeChunk_Fast(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = "{\"bytes\":";
    json::append_bytes(out, chunk());
    out += ",\"done\":false}";
    benchmark::DoNotOptimize(out.data());
  }
}

void EncodeChunk_Dom(benchmark::State& state) {
  for (auto _ : state) {
    json::Json answer = json::Json::object();
    answer["bytes"] = chunk();
    answer["done"] = false;
    std::string out = answer.dump();
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(DecodeBytesArgs_Fast)->Unit(benchmark::kMicrosecond);
BENCHMARK(DecodeBytesArgs_Dom)->Unit(benchmark::kMicrosecond);
BENCHMARK(EncodeChunk_Fast)->Unit(benchmark::kMicrosecond);
BENCHMARK(EncodeChunk_Dom)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Byte data crosses the page bridge as JSON arrays of up to 262,144 numbers. These compare
// the DOM-free path with nlohmann's DOM on the same texts; the LongString ones read and write
// one long string (a page may send a text of up to 255 MiB), in MB/s of its text:
//   build/default/bench/json/json_bench
//   build/default/bench/json/json_bench --benchmark_filter=LongString
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <utility>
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

// The arguments of a call with one text member of about `size` bytes: ASCII as a page's
// 'a'.repeat(n) sends it, Chinese text (three bytes a character, a few escaped line ends) or
// ASCII with an escaped quote every 64 bytes.
enum class Text { ascii, cjk, escaped };

const std::string& long_args(Text kind, std::size_t size) {
  static std::string text;
  static std::pair<Text, std::size_t> made{Text::ascii, 0};
  if (made != std::pair{kind, size}) {
    text.clear();
    text.reserve(size + 16);
    text = R"({"x":")";
    switch (kind) {
      case Text::ascii: text.append(size, 'a'); break;
      case Text::cjk: {
        const std::string_view line = "\\u4efb\\u52a1任务计划日历提醒标签完成时间今天明天下周重要紧急项目清单备注\\n";
        while (text.size() < size) text.append(line);
        break;
      }
      case Text::escaped:
        while (text.size() < size) text.append(std::string(62, 'b')).append("\\\"");
        break;
    }
    text += "\"}";
    made = {kind, size};
  }
  return text;
}

void long_string_read(benchmark::State& state, Text kind) {
  const std::string& text = long_args(kind, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto doc = json::parse(text);
    if (!doc) state.SkipWithError(doc.error().c_str());
    benchmark::DoNotOptimize(doc->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void LongString_Read_Ascii(benchmark::State& state) { long_string_read(state, Text::ascii); }
void LongString_Read_Cjk(benchmark::State& state) { long_string_read(state, Text::cjk); }
void LongString_Read_Escaped(benchmark::State& state) { long_string_read(state, Text::escaped); }

// The whole-message check the page wire makes first, without a tree.
void LongString_Check_Ascii(benchmark::State& state) {
  const std::string& text = long_args(Text::ascii, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto ok = json::check(text);
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void long_string_write(benchmark::State& state, Text kind) {
  const std::string& text = long_args(kind, static_cast<std::size_t>(state.range(0)));
  const json::Json value = *json::parse(text);
  for (auto _ : state) {
    auto out = json::compact(value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The yardstick: the text copied into fresh memory, as every reading or writing of it makes
// one (on some machines the faults of fresh memory cost more than the copy).
void LongString_Copy(benchmark::State& state) {
  const std::string& text = long_args(Text::ascii, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string copy(text);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void LongString_Write_Ascii(benchmark::State& state) { long_string_write(state, Text::ascii); }
void LongString_Write_Cjk(benchmark::State& state) { long_string_write(state, Text::cjk); }

BENCHMARK(DecodeBytesArgs_Fast)->Unit(benchmark::kMicrosecond);
BENCHMARK(DecodeBytesArgs_Dom)->Unit(benchmark::kMicrosecond);
BENCHMARK(EncodeChunk_Fast)->Unit(benchmark::kMicrosecond);
BENCHMARK(EncodeChunk_Dom)->Unit(benchmark::kMicrosecond);
constexpr int64_t kLong = int64_t{255} << 20;
BENCHMARK(LongString_Copy)->Arg(1 << 20)->Arg(kLong)->Unit(benchmark::kMillisecond);
BENCHMARK(LongString_Read_Ascii)->Arg(1 << 20)->Arg(kLong)->Unit(benchmark::kMillisecond);
BENCHMARK(LongString_Read_Cjk)->Arg(1 << 20)->Arg(kLong)->Unit(benchmark::kMillisecond);
BENCHMARK(LongString_Read_Escaped)->Arg(1 << 20)->Arg(kLong)->Unit(benchmark::kMillisecond);
BENCHMARK(LongString_Check_Ascii)->Arg(kLong)->Unit(benchmark::kMillisecond);
BENCHMARK(LongString_Write_Ascii)->Arg(1 << 20)->Arg(kLong)->Unit(benchmark::kMillisecond);
BENCHMARK(LongString_Write_Cjk)->Arg(1 << 20)->Arg(kLong)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The native side of the engine benchmark (engine_bench.mjs): what the page's transfers and
// staged migration are measured against, on the same service and the same file system, with
// the same bytes. One command a run, one JSON line out:
//   download <url>           GET with our HTTP client; the bytes' size and SHA-256
//   upload <url> <bytes>     PUT of the benchmark's bytes (bench_bytes below)
//   fsync <folder> <bytes>   the same bytes written in 256 KiB chunks, each written and fsynced
//   digest <bytes>           the SHA-256 of the benchmark's bytes
// The HTTP client reads the test seams the application reads (TAMBLOR_HEADLESS_CONNECT_TO,
// TAMBLOR_HEADLESS_CA_FILE).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "net/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 262144;

// The benchmark's bytes: xorshift32 words from a fixed seed, little-endian, as random as a
// compressed file's (the page makes the same with the same loop).
std::string bench_bytes(std::uint64_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (std::uint64_t i = 0; i < size; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    for (std::uint64_t k = 0; k < 4 && i + k < size; ++k) out[i + k] = static_cast<char>((x >> (8 * k)) & 0xff);
  }
  return out;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "engine_bench_native: %s\n", what.c_str());
  std::exit(1);
}

net::TransportConfig seams() {
  net::TransportConfig t;
  t.use_environment_proxy = false;
  if (const char* ca = std::getenv("TAMBLOR_HEADLESS_CA_FILE")) t.ca_file = ca;
  const char* list = std::getenv("TAMBLOR_HEADLESS_CONNECT_TO");
  std::string_view rest = list ? list : "";
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string entry(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto c1 = entry.find(':'), c2 = entry.find(':', c1 + 1), c3 = entry.find(':', c2 + 1);
    if (c3 == std::string::npos) fail("TAMBLOR_HEADLESS_CONNECT_TO: not host:port:to_host:to_port");
    t.connect_to.push_back(net::ConnectTo{entry.substr(0, c1),
                                          static_cast<std::uint16_t>(std::stoi(entry.substr(c1 + 1, c2 - c1 - 1))),
                                          entry.substr(c2 + 1, c3 - c2 - 1),
                                          static_cast<std::uint16_t>(std::stoi(entry.substr(c3 + 1)))});
  }
  return t;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void print(const nlohmann::json& j) { std::printf("%s\n", j.dump().c_str()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: download <url> | upload <url> <bytes> | fsync <folder> <bytes> | digest <bytes>");
  const std::string what = argv[1];
  if (what == "digest") {
    print({{"sha256", base::sha256_hex(bench_bytes(std::strtoull(argv[2], nullptr, 10)))}});
    return 0;
  }
  if (what == "fsync") {
    if (argc < 4) fail("fsync <folder> <bytes>");
    const std::string bytes = bench_bytes(std::strtoull(argv[3], nullptr, 10));
    const std::string path = std::string(argv[2]) + "/engine-bench-raw.bin";
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot open " + path);
    for (std::size_t off = 0; off < bytes.size(); off += kChunk) {
      const std::size_t n = std::min(kChunk, bytes.size() - off);
      for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::write(fd, bytes.data() + off + done, n - done);
        if (w <= 0) fail("write failed");
        done += static_cast<std::size_t>(w);
      }
      if (::fsync(fd) != 0) fail("fsync failed");
    }
    ::close(fd);
    const double s = seconds_since(start);
    ::unlink(path.c_str());
    print({{"seconds", s}, {"bytes", bytes.size()}});
    return 0;
  }

  net::HttpClient client(seams());
  if (client.start_error()) fail("the HTTP client did not start");
  if (what == "download") {
    net::Request get;
    get.url = argv[2];
    const auto start = Clock::now();
    auto ex = client.start(get);
    if (!ex.ok()) fail("the download did not start");
    auto head = (*ex)->wait_head();
    if (!head.ok() || head->status != 200) fail("the download's answer is not 200");
    base::Sha256 digest;
    std::uint64_t got = 0;
    for (;;) {
      auto piece = (*ex)->read_body_chunk(kChunk);
      if (!piece.ok()) fail("the download failed");
      if (!piece->has_value()) break;
      got += (*piece)->size();
      digest.update(**piece);
    }
    const double s = seconds_since(start);
    print({{"seconds", s}, {"bytes", got}, {"sha256", digest.finish_hex()}});
    return 0;
  }
  if (what == "upload") {
    if (argc < 4) fail("upload <url> <bytes>");
    const std::string bytes = bench_bytes(std::strtoull(argv[3], nullptr, 10));
    net::Request put;
    put.method = "PUT";
    put.url = argv[2];
    put.headers = {{"Content-Type", "application/octet-stream"}};
    put.body = net::StreamedBody{bytes.size()};
    const auto start = Clock::now();
    auto up = client.start(put);
    if (!up.ok()) fail("the upload did not start");
    for (std::size_t off = 0; off < bytes.size(); off += kChunk)
      if (!(*up)->write_body_chunk(bytes.substr(off, std::min(kChunk, bytes.size() - off))).ok()) fail("write failed");
    if (!(*up)->finish_body().ok()) fail("finish failed");
    auto head = (*up)->wait_head();
    if (!head.ok() || head->status != 200) fail("the upload's answer is not 200");
    const double s = seconds_since(start);
    print({{"seconds", s}, {"bytes", bytes.size()}});
    return 0;
  }
  fail("unknown command " + what);
}

// 1 GiB down and up through the attachment commands (the typed handlers with the page's JSON
// encoding of each chunk, decoded and encoded as the dispatcher does), beside the HTTP client
// alone on the same loopback service; the peak memory of the process during the upload.
//   ATTACHMENTS_BENCH_MIB=<size> changes the size (default 1024).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "attachments/fixture.h"
#include "base/json.h"
#include "net/http_client.h"

namespace attachments_test {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t bench_bytes() {
  const char* mib = std::getenv("ATTACHMENTS_BENCH_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

// Resident-set high-water mark since the last reset, in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double mib_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

TEST(AttachmentsBench, OneGibDownAndUp) {
  const std::uint64_t size = bench_bytes();
  TransferApp t;
  desktop_attachments::TransferSettings long_limits;
  long_limits.total_limit = std::chrono::hours(1);
  t.downloads().configure(long_limits);
  t.uploads().configure(long_limits);
  test_support::Intake digest_only;
  digest_only.keep = false;
  t.service.put_intake(digest_only);
  t.service.add_object(KEY, size);
  auto client = t.http().client();

  // The HTTP client alone.
  auto start = Clock::now();
  net::Request get;
  get.url = test_support::AttachmentService::presigned(KEY);
  auto ex = client->start(get);
  ASSERT_TRUE(ex.ok());
  ASSERT_TRUE((*ex)->wait_head().ok());
  std::uint64_t got = 0;
  for (;;) {
    auto piece = (*ex)->read_body_chunk(262'144);
    ASSERT_TRUE(piece.ok());
    if (!piece->has_value()) break;
    got += (*piece)->size();
  }
  ASSERT_EQ(got, size);
  const double client_down = mib_per_s(size, Clock::now() - start);

  const std::string chunk = test_support::pattern_bytes(0, 262'144);
  start = Clock::now();
  net::Request put;
  put.method = "PUT";
  put.url = test_support::AttachmentService::presigned("things/owner-1/raw");
  put.body = net::StreamedBody{size};
  auto up = client->start(put);
  ASSERT_TRUE(up.ok());
  for (std::uint64_t off = 0; off < size; off += chunk.size())
    ASSERT_TRUE((*up)->write_body_chunk(chunk.substr(0, std::min<std::uint64_t>(chunk.size(), size - off))).ok());
  ASSERT_TRUE((*up)->finish_body().ok());
  ASSERT_TRUE((*up)->wait_head().ok());
  const double client_up = mib_per_s(size, Clock::now() - start);
  ex->reset();
  up->reset();

  // Through the commands: every answer encoded as the page gets it.
  start = Clock::now();
  ASSERT_TRUE(t.begin_download("d1", KEY).ok());
  got = 0;
  std::size_t answer_bytes = 0;
  auto reader = t.start<bool>([&] {
    for (;;) {
      auto c = desktop_attachment_download::desktop_attachment_read(t.app, t.main, t.generation, "d1");
      if (!c) return false;
      answer_bytes += desktop_attachment_download::encode_chunk(*c).size();
      got += c->bytes.size();
      if (c->done) return true;
    }
  });
  ASSERT_TRUE(reader.wait(std::chrono::hours(1)));
  ASSERT_EQ(got, size);
  const double commands_down = mib_per_s(size, Clock::now() - start);

  const std::string chunk_json = base::json::encode_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
  reset_peak();
  const long before = peak_kib();
  start = Clock::now();
  ASSERT_TRUE(t.begin_upload("u1", size).ok());
  auto writer = t.start<std::string>([&]() -> std::string {
    for (std::uint64_t off = 0; off < size; off += chunk.size()) {
      auto bytes = base::json::parse_bytes(chunk_json);  // the page's array, decoded per call
      if (!bytes) return "decode";
      bytes->resize(std::min<std::uint64_t>(bytes->size(), size - off));
      auto w = desktop_attachment_upload::desktop_attachment_upload_write(t.app, t.main, t.generation, "u1", off,
                                                                          std::move(*bytes));
      if (!w) return w.error();
    }
    auto key = desktop_attachment_upload::desktop_attachment_upload_finish(t.app, t.main, t.generation, "u1");
    return key ? "" : key.error();
  });
  ASSERT_EQ(writer.wait(std::chrono::hours(1)), "");
  const double commands_up = mib_per_s(size, Clock::now() - start);
  const long peak = peak_kib();
  ASSERT_EQ(t.service.stored(UPLOAD_KEY)->size, size);

  std::printf("size %llu MiB\n", static_cast<unsigned long long>(size >> 20));
  std::printf("download: commands %.1f MiB/s, client alone %.1f MiB/s, ratio %.2f (page answers %.1f MiB of JSON)\n",
              commands_down, client_down, commands_down / client_down, answer_bytes / 1048576.0);
  std::printf("upload:   commands %.1f MiB/s, client alone %.1f MiB/s, ratio %.2f\n", commands_up, client_up,
              commands_up / client_up);
  std::printf("upload peak RSS %.1f MiB (process before the upload %.1f MiB)\n", peak / 1024.0, before / 1024.0);
}

}  // namespace
}  // namespace attachments_test

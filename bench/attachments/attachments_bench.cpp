// 1 GiB down and up through the attachment commands, each call as the page makes it: its
// message in through the page wire, decoded and run by the dispatcher, its answer's script
// out to the page; beside the HTTP client alone on the same loopback service. Also the peak
// memory of the process during the upload.
//   ATTACHMENTS_BENCH_MIB=<size> changes the size (default 1024).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "core/app.h"
#include "attachments/fixture.h"
#include "attachments/records.h"
#include "base/json.h"
#include "base/sha256.h"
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

// A page's calls through the page wire, one at a time as the page script makes them: the
// message in, the main loop run until the answer's script went out to the page.
class PageWire {
 public:
  explicit PageWire(TransferApp& t) : t_(t) {
    t_.control().watch_page("main", [this](const std::string& script) {
      // Only the ends of the script: the answer's flag and a download's end.
      last_ = script.size() <= 256 ? script : script.substr(0, 128) + script.substr(script.size() - 128);
      size_ = script.size();
      answered_ = true;
    });
  }
  ~PageWire() { t_.control().watch_page("main", nullptr); }
  // The ends of the script that carried the answer, or "" when none came.
  // `parts`: byte views the page script sends beside the text (as "__BYTES__:<i>" in it).
  const std::string& call(const std::string& cmd, const std::string& args,
                          std::vector<std::vector<std::uint8_t>> parts = {}) {
    answered_ = false;
    last_.clear();
    const std::string binary = parts.empty() ? "" : R"(,"binary":)" + std::to_string(parts.size());
    t_.control().page_message("main",
                              R"({"kind":"invoke","id":)" + std::to_string(++id_) + R"(,"cmd":")" + cmd +
                                  R"(","key":")" + t_.app.invoke_key() + R"(","args":)" + args + binary + "}",
                              std::move(parts));
    t_.app.loop().spin_until([this] { return answered_; }, fw::Clock::now() + std::chrono::seconds(60));
    return last_;
  }
  static bool ok(const std::string& script) { return script.find(R"("ok":true)") != std::string::npos; }
  std::size_t size() const { return size_; }

 private:
  TransferApp& t_;
  std::string last_;
  std::size_t size_ = 0;
  bool answered_ = false;
  int id_ = 0;
};

double mib_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

TEST(AttachmentsBench, OneGibDownAndUp) {
  core::tune_allocator();  // as the application does at start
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

  // A file's bytes as random as a compressed one's: the page's number text then has no
  // pattern for the decoder to lean on.
  const std::string chunk = [] {
    std::mt19937 rng(7);
    std::string c(262'144, '\0');
    for (auto& b : c) b = static_cast<char>(rng());
    return c;
  }();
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

  const std::string chunk_json =
      base::json::encode_bytes(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
  base::Sha256 digest;
  for (std::uint64_t off = 0; off < size; off += chunk.size()) digest.update(chunk);
  const std::string expected = digest.finish_hex();

  // Through the commands' handlers, each chunk decoded from the page's JSON text as the
  // dispatcher decodes it and each answer encoded as the page gets it.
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
  const double handlers_down = mib_per_s(size, Clock::now() - start);

  reset_peak();
  const long handlers_before = peak_kib();
  start = Clock::now();
  auto m = TransferApp::metadata(size, "h1");
  ASSERT_TRUE(t.start_upload("u1", m).wait().ok());
  auto writer = t.start<std::string>([&]() -> std::string {
    for (std::uint64_t off = 0; off < size; off += chunk.size()) {
      auto bytes = commands::Param<commands::ParamType::upload_chunk>::decode_text(chunk_json, fw::ByteParts());
      if (!bytes) return "decode";
      auto w = desktop_attachment_upload::desktop_attachment_upload_write(t.app, t.main, t.generation, "u1", off,
                                                                          std::move(*bytes));
      if (!w) return w.error();
    }
    auto key = desktop_attachment_upload::desktop_attachment_upload_finish(t.app, t.main, t.generation, "u1");
    return key ? "" : key.error();
  });
  ASSERT_EQ(writer.wait(std::chrono::hours(1)), "");
  const double handlers_up = mib_per_s(size, Clock::now() - start);
  const long handlers_peak = peak_kib();
  ASSERT_EQ(t.service.stored("things/owner-1/t1/h1")->sha256, expected);

  // The whole road, as the page calls them through the page wire.
  PageWire page(t);
  const std::string g = std::to_string(t.generation);
  start = Clock::now();
  ASSERT_TRUE(PageWire::ok(page.call("desktop_attachment_begin",
                                     R"({"generation":)" + g + R"(,"downloadId":"d2","storageKey":")" + KEY + "\"}")));
  std::uint64_t reads = 0;
  for (;;) {
    const std::string& answer =
        page.call("desktop_attachment_read", R"({"generation":)" + g + R"(,"downloadId":"d2"})");
    ASSERT_TRUE(PageWire::ok(answer)) << answer;
    ++reads;
    if (answer.find(R"("done":true)") != std::string::npos) break;
  }
  // The worker ends a body with done only when it handed out the declared length.
  ASSERT_GE(reads, size / chunk.size() + 1);
  const double wire_down = mib_per_s(size, Clock::now() - start);

  // An upload through the page wire under `upload` (its attachment `name`), each chunk's
  // `bytes` written as `bytes_text` with `parts` beside the message; its rate.
  auto wire_upload = [&](const std::string& upload, const std::string& name, const std::string& bytes_text,
                         const std::vector<std::vector<std::uint8_t>>& parts) {
    const auto began = Clock::now();
    EXPECT_TRUE(PageWire::ok(page.call("desktop_attachment_upload_begin",
                                       R"({"generation":)" + g + R"(,"uploadId":")" + upload +
                                           R"(","metadata":["t1",")" + name + R"(","report.pdf","application/pdf",)" +
                                           std::to_string(size) + "]}")));
    const std::string head = R"({"generation":)" + g + R"(,"uploadId":")" + upload + R"(","offset":)";
    for (std::uint64_t off = 0; off < size; off += chunk.size()) {
      const std::string& answer =
          page.call("desktop_attachment_upload_write", head + std::to_string(off) + R"(,"bytes":)" + bytes_text + "}",
                    parts);
      EXPECT_TRUE(PageWire::ok(answer)) << answer;
    }
    EXPECT_NE(page.call("desktop_attachment_upload_finish", R"({"generation":)" + g + R"(,"uploadId":")" + upload + "\"}")
                  .find("things/owner-1/t1/" + name),
              std::string::npos);
    const double rate = mib_per_s(size, Clock::now() - began);
    EXPECT_EQ(t.service.stored("things/owner-1/t1/" + name)->sha256, expected);
    return rate;
  };
  reset_peak();
  const long wire_before = peak_kib();
  const double wire_up = wire_upload("u2", "w1", chunk_json, {});
  const long wire_peak = peak_kib();
  // The same, each chunk a byte view that the page script sends beside the text.
  const std::vector<std::uint8_t> chunk_view(chunk.begin(), chunk.end());
  const double view_up = wire_upload("u3", "v1", R"("__BYTES__:0")", {chunk_view});

  std::printf("size %llu MiB; HTTP client alone: down %.1f MiB/s, up %.1f MiB/s\n",
              static_cast<unsigned long long>(size >> 20), client_down, client_up);
  std::printf("handlers:  down %.1f MiB/s (%.2f of the client, %.1f MiB of answers), up %.1f MiB/s (%.2f)\n",
              handlers_down, handlers_down / client_down, answer_bytes / 1048576.0, handlers_up,
              handlers_up / client_up);
  std::printf("page wire: down %.1f MiB/s (%.2f), up %.1f MiB/s (%.2f)\n", wire_down, wire_down / client_down, wire_up,
              wire_up / client_up);
  std::printf("page wire, byte views: up %.1f MiB/s (%.2f)\n", view_up, view_up / client_up);
  std::printf("upload peak RSS: handlers %.1f MiB (before %.1f), page wire %.1f MiB (before %.1f)\n",
              handlers_peak / 1024.0, handlers_before / 1024.0, wire_peak / 1024.0, wire_before / 1024.0);
}

}  // namespace
}  // namespace attachments_test

// The staged chunk writes off the main thread: two chunks in flight land in the order they were
// sent while the main thread stays free during a slow flush, a failed flush is undone before
// the chunk behind it is checked, and a run that ends while chunks are queued sees them land
// first and nothing after.
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "fixture.h"
#include "startup/commands.h"

namespace startup_test {
namespace {

using namespace std::chrono_literals;
using fw::headless::PageAnswer;
using fw::headless::PageCall;

const std::string SOURCE = "offline-migration-source";
const std::string CONTROL = "offline-migration-control";

// The real file system, where one chosen call (an open or a flush of a file of a given name)
// waits until the test lets it go. A call still held after ten seconds goes on and says so,
// so that a main thread stuck in it fails the test instead of hanging it.
class HeldFs : public base::FaultyFs {
 public:
  HeldFs() : FaultyFs(base::real_fs()) {}

  void hold(base::FsOp op, std::string name) {
    std::lock_guard lock(mu_);
    op_ = op;
    name_ = std::move(name);
    armed_ = true;
  }
  // Whether the held call is waiting, after at most `limit` (the sanitizer build on two loaded
  // cores took more than ten seconds to get a chunk to its flush).
  bool wait_held(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  bool timed_out() const {
    std::lock_guard lock(mu_);
    return timed_out_;
  }

  base::FsResult<int> open(const fs::path& path, int flags, mode_t mode) override {
    wait_if_held(base::FsOp::open, path);
    auto fd = FaultyFs::open(path, flags, mode);
    if (fd) {
      std::lock_guard lock(mu_);
      paths_[*fd] = path;
    }
    return fd;
  }
  base::FsStatus fsync(int fd) override {
    fs::path path;
    {
      std::lock_guard lock(mu_);
      if (auto it = paths_.find(fd); it != paths_.end()) path = it->second;
    }
    wait_if_held(base::FsOp::fsync, path);
    return FaultyFs::fsync(fd);
  }

 private:
  void wait_if_held(base::FsOp op, const fs::path& path) {
    std::unique_lock lock(mu_);
    if (!armed_ || op != op_ || path.filename() != name_) return;
    armed_ = false;
    held_ = true;
    cv_.notify_all();
    if (!cv_.wait_for(lock, 10s, [&] { return released_; })) timed_out_ = true;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, fs::path> paths_;
  base::FsOp op_ = base::FsOp::open;
  std::string name_;
  bool armed_ = false;
  bool held_ = false;
  bool released_ = false;
  bool timed_out_ = false;
};

std::string piece(std::size_t size, char seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7);
  return out;
}

Json chunk_args(const std::string& run, std::optional<std::uint32_t> file_id, std::uint64_t offset,
                const std::string& bytes) {
  Json args{{"runId", run}, {"offset", offset}, {"bytes", bytes_json(bytes)}, {"sha256", sha(bytes)}};
  if (file_id) args["fileId"] = *file_id;
  return args;
}

// A launch of the export on `fs`, with its run begun.
struct Export {
  explicit Export(const fs::path& data, base::FileSystem& fs) : l(data, &fs) {
    EXPECT_TRUE(l.launch().ok());
    auto begun = l.call(SOURCE, "desktop_migration_begin", Json{{"ownerId", "u1"}, {"localSession", session_of("u1")}});
    EXPECT_TRUE(begun.ok) << begun.text;
    run = begun.ok ? begun.json().get<std::string>() : "";
  }
  fs::path dir() { return l.root() / "staging" / run; }
  // A blob chunk sent, its answer still to come.
  PageCall send(std::uint64_t offset, const std::string& bytes, std::uint32_t file_id = 0) {
    return l.control().page_call(SOURCE, "desktop_migration_append", chunk_args(run, file_id, offset, bytes));
  }
  Launch l;
  std::string run;
};

std::string outcome(const std::optional<PageAnswer>& a) {
  if (!a) return "<none>";
  return a->ok ? "<ok>" : a->text;
}

// The page keeps two chunks in flight. While the first one's flush is held, the main thread
// answers other calls, neither chunk is answered, and the second (sent as a byte view beside
// the message, as the page script sends it) is not written ahead of the first; once the flush
// goes, both land and are answered in the order they were sent.
TEST(ChunkWriter, TwoChunksInFlightLandInOrderWhileTheMainThreadStaysFree) {
  base_test::TempDir data;
  HeldFs fs;
  std::vector<std::string> order;  // outlives the launch, whose answers it hears
  Export e(data.path(), fs);
  const std::string first = piece(desktop_migration::CHUNK_BYTES, 1);
  const std::string second = piece(1000, 2);
  fs.hold(base::FsOp::fsync, "blob-0.bin");
  PageCall a = e.send(0, first);
  a.on_settled([&](const std::optional<PageAnswer>& r) { order.push_back("first " + outcome(r)); });
  // The second goes as the page script posts a byte view: a reference in the message, the
  // bytes beside it.
  e.l.control().watch_page(SOURCE, [&](const std::string& script) {
    if (script.find(R"("kind":"answer","id":"second")") == std::string::npos) return;
    order.push_back(script.find(R"("ok":true)") != std::string::npos ? "second <ok>"
                                                                     : "second " + script.substr(0, 300));
  });
  e.l.control().page_message(SOURCE,
                             R"({"kind":"invoke","id":"second","cmd":"desktop_migration_append","key":")" +
                                 e.l.app.invoke_key() + R"(","args":{"runId":")" + e.run +
                                 R"(","fileId":0,"offset":262144,"bytes":"__BYTES__:0","sha256":")" + sha(second) +
                                 R"("},"binary":1})",
                             {std::vector<std::uint8_t>(second.begin(), second.end())});
  ASSERT_TRUE(fs.wait_held());
  auto status = e.l.call(CONTROL, "desktop_migration_status");
  EXPECT_TRUE(status.ok) << status.text;
  EXPECT_TRUE(e.l.call(SOURCE, "desktop_migration_source_progress", Json{{"failed", false}}).ok);
  e.l.app.loop().pump();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(fs::file_size(e.dir() / "blob-0.bin"), first.size());
  fs.release();
  EXPECT_TRUE(e.l.app.loop().spin_until([&] { return order.size() == 2; }, fw::Clock::now() + 20s));
  EXPECT_FALSE(fs.timed_out()) << "the main thread waited for the flush";
  EXPECT_EQ(order, (std::vector<std::string>{"first <ok>", "second <ok>"}));
  EXPECT_TRUE(read_file(e.dir() / "blob-0.bin") == first + second);
  EXPECT_EQ(e.l.startup().progress.text, "正在保存已有文件…");
  e.l.control().watch_page(SOURCE, {});
}

// A failed flush of the first of two chunks in flight: the file goes back to its length
// before it, so the second finds the gap and both resends succeed. The same for the manifest.
TEST(ChunkWriter, AFailedFlushIsUndoneBeforeTheChunkBehindItIsChecked) {
  for (const bool manifest : {false, true}) {
    SCOPED_TRACE(manifest ? "manifest" : "blob");
    base_test::TempDir data;
    HeldFs fs;
    Export e(data.path(), fs);
    const std::string name = manifest ? "manifest.part" : "blob-0.bin";
    const std::string cmd = manifest ? "desktop_migration_append_manifest" : "desktop_migration_append";
    const std::optional<std::uint32_t> file_id = manifest ? std::nullopt : std::optional<std::uint32_t>(0);
    auto send = [&](std::uint64_t offset, const std::string& bytes) {
      return e.l.control().page_call(SOURCE, cmd, chunk_args(e.run, file_id, offset, bytes));
    };
    const std::string head = piece(100, 3), first = piece(desktop_migration::CHUNK_BYTES, 4), second = piece(10, 5);
    ASSERT_EQ(outcome(send(0, head).wait(e.l.app, 20s)), "<ok>");
    fs.hold(base::FsOp::fsync, name);
    fs.fail_nth_on(
        base::FsOp::fsync, [&](const fs::path& p) { return p.filename() == name; }, 1, EIO);
    PageCall a = send(head.size(), first);
    PageCall b = send(head.size() + first.size(), second);
    ASSERT_TRUE(fs.wait_held());
    fs.release();
    EXPECT_EQ(outcome(b.wait(e.l.app, 20s)), "MIGRATION_CHUNK_GAP");
    EXPECT_EQ(outcome(a.answer()), "MIGRATION_WRITE_FAILED");
    EXPECT_TRUE(read_file(e.dir() / name) == head);
    EXPECT_EQ(outcome(send(head.size(), first).wait(e.l.app, 20s)), "<ok>");
    EXPECT_EQ(outcome(send(head.size() + first.size(), second).wait(e.l.app, 20s)), "<ok>");
    EXPECT_TRUE(read_file(e.dir() / name) == head + first + second);
    EXPECT_FALSE(fs.timed_out());
  }
}

// A run that ends (staged, dropped for the web version, replaced by a new one) while a chunk's
// flush is held and the manifest waits behind it: the ending waits for both to land, and no
// file of the run is touched after it. A source window that closes meanwhile ends nothing:
// the chunks still land, and their answers go nowhere.
TEST(ChunkWriter, ARunEndedWhileChunksAreQueuedSeesThemLandAndNothingAfter) {
  struct Case {
    const char* what;
    // Ends the run; answers as Launch::error does.
    std::function<std::string(Export&, const std::string& manifest)> end;
    // The first call of the ending, after which no file of the run may be touched.
    std::function<bool(const base::FaultyFs::Call&, Export&)> marker;
    bool answers_arrive;
  };
  const std::vector<Case> cases = {
      {"staged",
       [](Export& e, const std::string& m) {
         return e.l.error(SOURCE, "desktop_migration_stage",
                          Json{{"runId", e.run}, {"descriptor", {{"size", m.size()}, {"sha256", sha(m)}}}});
       },
       [](const base::FaultyFs::Call& c, Export&) {
         return c.op == base::FsOp::rename && c.path.filename() == "manifest.part";
       },
       true},
      {"dropped for the web version",
       [](Export& e, const std::string&) {
         // The control page goes with its call: called directly, for its answer.
         auto control = e.l.app.get_window(CONTROL);
         if (!control) return std::string("no control window");
         auto s = desktop_startup::continue_legacy(e.l.app, *control);
         return s ? std::string("<ok>") : s.error();
       },
       [](const base::FaultyFs::Call& c, Export&) {
         return c.op == base::FsOp::unlink && c.path.filename() == "pending.json";
       },
       false},
      {"replaced by a new run",
       [](Export& e, const std::string&) {
         return e.l.error(SOURCE, "desktop_migration_begin",
                          Json{{"ownerId", "u1"}, {"localSession", session_of("u1")}});
       },
       [](const base::FaultyFs::Call& c, Export& e) {
         return c.path.parent_path() == e.dir().parent_path() && c.path != e.dir();
       },
       true},
      {"the source window closes",
       [](Export& e, const std::string&) {
         auto w = e.l.app.get_window(SOURCE);
         return w && w->destroy().ok() ? std::string("<ok>") : std::string("not destroyed");
       },
       nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base_test::TempDir data;
    HeldFs fs;
    Export e(data.path(), fs);
    const std::string blob = piece(5000, 6);
    const std::string manifest = manifest_for("u1", {blob}).dump();
    fs.hold(base::FsOp::fsync, "blob-0.bin");
    PageCall a = e.send(0, blob);
    PageCall m = e.l.control().page_call(SOURCE, "desktop_migration_append_manifest",
                                         chunk_args(e.run, std::nullopt, 0, manifest));
    ASSERT_TRUE(fs.wait_held());
    // Let the flush go once the ending holds the operation lock (waiting for the writer), or
    // after a while for an ending that takes no lock.
    std::thread releaser([&] {
      auto& lock = e.l.migration().operation_lock;
      for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
        if (!lock.try_lock()) break;
        lock.unlock();
        std::this_thread::sleep_for(1ms);
      }
      fs.release();
    });
    const std::size_t before = fs.calls().size();
    const std::string ended = c.end(e, manifest);
    releaser.join();
    EXPECT_EQ(ended, "<ok>");
    e.l.migration().chunk_writes->drain();
    e.l.app.loop().pump();
    if (c.answers_arrive) {
      EXPECT_EQ(outcome(a.answer()), "<ok>");
      EXPECT_EQ(outcome(m.answer()), "<ok>");
    } else {
      // Answered before the window went, or never.
      EXPECT_TRUE(!a.answer() || a.answer()->ok);
      EXPECT_TRUE(!m.answer() || m.answer()->ok);
    }
    EXPECT_TRUE(read_file(e.dir() / "blob-0.bin") == blob);
    const bool staged = std::string(c.what) == "staged";
    EXPECT_EQ(read_file(e.dir() / (staged ? "manifest.json" : "manifest.part")), manifest);
    if (c.marker) {
      const auto calls = fs.calls();
      std::size_t i = before;
      while (i < calls.size() && !c.marker(calls[i], e)) ++i;
      EXPECT_LT(i, calls.size()) << "the ending left no trace";
      for (++i; i < calls.size(); ++i) {
        const bool chunk_file = calls[i].path.filename() == "blob-0.bin" || calls[i].path.filename() == "manifest.part";
        EXPECT_FALSE(chunk_file && calls[i].path.parent_path() == e.dir())
            << base::fs_op_name(calls[i].op) << " " << calls[i].path << " after the run ended";
      }
    }
    EXPECT_FALSE(fs.timed_out());
  }
}

}  // namespace
}  // namespace startup_test

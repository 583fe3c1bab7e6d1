// Local attachment staging and finish, on real files in the test's home, with file-system
// faults injected through the seam.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>

#include "app/process.h"
#include "attachments/local.h"
#include "fixture.h"

namespace attachments_test {
namespace {

namespace fs = std::filesystem;
using namespace desktop_local_attachment;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The seam of the local transfers, a manual clock, and a Downloads folder of the test's own.
class LocalApp : public TransferApp {
 public:
  LocalApp() : faults(base::real_fs()) {
    home = fs::path(std::getenv("HOME"));
    downloads = home / "Downloads";
    fs::remove_all(downloads);
    exports = *app.cache_dir() / EXPORTS_ROOT;
    fs::remove_all(exports);
    state().configure({&clock, &faults});
  }
  ~LocalApp() { state().revoke(); }  // the transfers still use the seam, which goes first
  DesktopLocalAttachmentState& state() { return app.state<DesktopLocalAttachmentState>(); }

  base::Result<std::string> begin(const std::string& name, std::uint64_t size, bool download = true,
                                  fw::Window* from = nullptr) {
    auto r = desktop_local_attachment_begin(app, from ? *from : main, generation, name, size, download);
    if (!r) return base::err(r.error());
    return (*r)["id"].get<std::string>();
  }
  base::Status write(const std::string& id, std::uint64_t offset, const std::string& bytes,
                     fw::Window* from = nullptr) {
    return desktop_local_attachment_write(app, from ? *from : main, generation, id, offset,
                                          std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  base::Status cancel(const std::string& id, fw::Window* from = nullptr) {
    return desktop_local_attachment_cancel(app, from ? *from : main, generation, id);
  }
  base::Status finish(const std::string& id, fw::Window* from = nullptr) {
    fw::Window w = from ? *from : main;
    std::uint64_t g = generation;
    return run<base::Status>([this, w, g, id]() mutable { return desktop_local_attachment_finish(app, w, g, id); });
  }
  // Begins, writes and finishes one file.
  base::Status save(const std::string& name, const std::string& bytes, bool download = true) {
    auto id = begin(name, bytes.size(), download);
    if (!id) return base::err(id.error());
    if (!bytes.empty())
      if (auto w = write(*id, 0, bytes); !w) return w;
    return finish(*id);
  }
  std::vector<std::string> downloaded() {
    std::vector<std::string> names;
    if (fs::exists(downloads))
      for (auto& e : fs::directory_iterator(downloads)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  base::ManualClock clock;
  base::FaultyFs faults;
  fs::path home, downloads, exports;
};

TEST(LocalAttachment, SavedToDownloadsPrivatelyAndRevealed) {
  LocalApp t;
  auto id = t.begin("report.pdf", 300'000);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  const fs::path dir = t.exports / *id;
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / STAGED_FILE), 0600u);
  const std::string bytes = test_support::pattern_bytes(0, 300'000);
  ASSERT_TRUE(t.write(*id, 0, bytes.substr(0, 262'144)).ok());
  ASSERT_TRUE(t.write(*id, 262'144, bytes.substr(262'144)).ok());
  ASSERT_TRUE(t.finish(*id).ok());
  EXPECT_EQ(slurp(t.downloads / "report.pdf"), bytes);
  EXPECT_EQ(mode_of(t.downloads / "report.pdf"), 0600u);
  EXPECT_FALSE(fs::exists(dir));
  auto opened = t.control().opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].kind, fw::headless::Opened::Kind::Reveal);
  EXPECT_EQ(opened[0].target, fs::canonical(t.downloads / "report.pdf").string());
  EXPECT_EQ(code_of(t.finish(*id)), "DESKTOP_LOCAL_FILE_MISSING");
  EXPECT_TRUE(t.cancel(*id).ok());
}

TEST(LocalAttachment, DownloadsFolderFromTheUserDirsFile) {
  LocalApp t;
  const fs::path config = t.home / "config";
  fs::create_directories(config);
  std::ofstream(config / "user-dirs.dirs") << "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  ASSERT_TRUE(t.save("a.txt", "abc").ok());
  EXPECT_EQ(slurp(t.home / "Fetched" / "a.txt"), "abc");
  fs::remove(config / "user-dirs.dirs");
}

TEST(LocalAttachment, FreeNamesForCopies) {
  struct Case {
    std::string name;
    std::string first_numbered;
  };
  for (const Case& c : {Case{"report.pdf", "report (1).pdf"}, Case{"archive.tar.gz", "archive.tar (1).gz"},
                        Case{"notes", "notes (1)"}, Case{"notes.", "notes (1)."}, Case{".env", ".env (1)"}})
    EXPECT_EQ(numbered_name(c.name, 1), c.first_numbered) << c.name;

  LocalApp t;
  fs::create_directories(t.downloads);
  std::ofstream(t.downloads / "report.pdf") << "old";
  std::ofstream(t.downloads / "report (1).pdf") << "old";
  ASSERT_TRUE(t.save("report.pdf", "new").ok());
  EXPECT_EQ(slurp(t.downloads / "report (2).pdf"), "new");
  ASSERT_TRUE(t.save("notes", "n1").ok());
  ASSERT_TRUE(t.save("notes", "n2").ok());
  EXPECT_EQ(slurp(t.downloads / "notes (1)"), "n2");
  // An empty file is saved too.
  ASSERT_TRUE(t.save("empty", "").ok());
  EXPECT_EQ(slurp(t.downloads / "empty"), "");

  for (int n = 0; n <= 9999; ++n) std::ofstream(t.downloads / numbered_name("full.bin", n));
  const auto before = t.downloaded().size();
  EXPECT_EQ(code_of(t.save("full.bin", "x")), "DESKTOP_LOCAL_FILE_NAME_EXHAUSTED");
  EXPECT_EQ(t.downloaded().size(), before);
}

TEST(LocalAttachment, OpenedFilesStayUntilRevocation) {
  LocalApp t;
  auto id = t.begin("payload.part", 3, false);  // completes in place
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(t.write(*id, 0, "abc").ok());
  ASSERT_TRUE(t.finish(*id).ok());
  const fs::path file = t.exports / *id / "payload.part";
  EXPECT_EQ(slurp(file), "abc");
  auto opened = t.control().opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].kind, fw::headless::Opened::Kind::Url);
  EXPECT_EQ(opened[0].target, "file://" + file.string());
  auto live = t.begin("b.txt", 10);
  ASSERT_TRUE(live.ok());
  desktop_http::transfer_revocations(t.app).revoke_local_attachments(t.app);
  EXPECT_FALSE(fs::exists(t.exports / *id));
  EXPECT_FALSE(fs::exists(t.exports / *live));
  EXPECT_TRUE(fs::exists(t.exports));
  EXPECT_EQ(code_of(t.write(*live, 0, "x")), "DESKTOP_LOCAL_FILE_MISSING");
}

TEST(LocalAttachment, NameRule) {
  std::string name240(240, 'a'), accented(119, 'a');
  accented += "\xC3\xA9\xC3\xA9";  // 123 bytes
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {{name240, true},
                        {name240 + "a", false},
                        {" a ", true},
                        {"   ", false},
                        {".", false},
                        {"..", false},
                        {"...", true},
                        {" ..", true},
                        {"a/b", false},
                        {"a:b", false},
                        {"a\\b", false},
                        {"a\tb", false},
                        {"a\xC2\x85"
                         "b",
                         false},
                        {"\xE3\x80\x80", false},
                        {accented, true},
                        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.name).ok(), c.ok) << c.name;
}

TEST(LocalAttachment, BeginLimitsAndIdleExpiry) {
  LocalApp t;
  EXPECT_EQ(code_of(t.begin("a", (1ull << 30) + 1)), "DESKTOP_LOCAL_FILE_TOO_LARGE");
  EXPECT_EQ(code_of(t.begin("a/b", 1)), "DESKTOP_LOCAL_FILE_NAME_DENIED");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto id = t.begin("f", 1ull << 30);
    ASSERT_TRUE(id.ok()) << id.error();
    ids.push_back(*id);
  }
  EXPECT_EQ(code_of(t.begin("f", 1)), "DESKTOP_LOCAL_FILE_BUSY");
  t.clock.advance(200s);
  ASSERT_TRUE(t.write(ids[0], 0, "x").ok());  // activity restarts its 300 s
  t.clock.advance(100s);
  EXPECT_TRUE(t.begin("f", 1).ok());
  EXPECT_TRUE(t.write(ids[0], 1, "y").ok());
  EXPECT_EQ(code_of(t.write(ids[1], 0, "x")), "DESKTOP_LOCAL_FILE_MISSING");
  EXPECT_FALSE(fs::exists(t.exports / ids[1]));
}

TEST(LocalAttachment, BadChunksAndOtherOwners) {
  LocalApp t;
  fw::Window tray = t.window("tray", PAGE);
  auto id = t.begin("a.bin", 10);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(t.write(*id, 0, "abcd").ok());
  EXPECT_EQ(code_of(t.write(*id, 4, "x", &tray)), "DESKTOP_LOCAL_FILE_IDENTITY_CHANGED");
  EXPECT_EQ(code_of(t.cancel(*id, &tray)), "DESKTOP_LOCAL_FILE_IDENTITY_CHANGED");
  EXPECT_EQ(code_of(t.finish(*id, &tray)), "DESKTOP_LOCAL_FILE_IDENTITY_CHANGED");
  EXPECT_EQ(code_of(t.finish(*id)), "DESKTOP_LOCAL_FILE_INCOMPLETE");  // the owner's finish ends it
  EXPECT_EQ(code_of(t.finish(*id)), "DESKTOP_LOCAL_FILE_MISSING");
  EXPECT_FALSE(fs::exists(t.exports / *id));

  for (auto bad : {std::pair<std::uint64_t, std::string>{0, "abcd"},  // resent after the first chunk
                   {4, std::string(262'145, 'x')},
                   {4, "1234567"}}) {
    auto other = t.begin("b.bin", 1 << 20);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(t.write(*other, 0, "abcd").ok());
    EXPECT_EQ(code_of(t.write(*other, bad.first, bad.second.size() == 7 ? std::string((1 << 20), 'x') : bad.second)),
              "DESKTOP_LOCAL_FILE_CHUNK_INVALID");
    EXPECT_EQ(code_of(t.write(*other, 4, "x")), "DESKTOP_LOCAL_FILE_MISSING");
    EXPECT_FALSE(fs::exists(t.exports / *other));
  }
  EXPECT_TRUE(t.cancel("never-begun").ok());
}

TEST(LocalAttachment, FileSystemFaultsLeaveNothingBehind) {
  auto in_exports = [](const fs::path& p) { return p.string().find(EXPORTS_ROOT) != std::string::npos; };
  struct Case {
    std::string name;
    std::optional<base::FsOp> op;
    std::function<bool(const fs::path&)> where;
    std::string code;
  };
  const Case cases[] = {
      {"random", base::FsOp::open, [](const fs::path& p) { return p == "/dev/urandom"; },
       "DESKTOP_LOCAL_FILE_RANDOM_FAILED"},
      {"root", base::FsOp::create_directories, in_exports, "DESKTOP_LOCAL_FILE_STORAGE_FAILED"},
      {"staging", base::FsOp::mkdir, in_exports, "DESKTOP_LOCAL_FILE_STORAGE_FAILED"},
      {"permissions", base::FsOp::chmod, in_exports, "DESKTOP_LOCAL_FILE_STORAGE_FAILED"},
      {"staged file", base::FsOp::open, [](const fs::path& p) { return p.filename() == STAGED_FILE; },
       "DESKTOP_LOCAL_FILE_WRITE_FAILED"},
      {"folder's lock", base::FsOp::open, in_exports, "DESKTOP_LOCAL_FILE_STORAGE_FAILED"},
  };
  for (const auto& c : cases) {
    LocalApp t;
    t.faults.fail_nth_on(c.op, c.where, 1, EACCES);
    EXPECT_EQ(code_of(t.begin("a", 1)), c.code) << c.name;
    if (fs::exists(t.exports)) {
      EXPECT_TRUE(fs::is_empty(t.exports)) << c.name;
    }
  }
  {
    // Another launch's sweep took the new folder's lock first: it is removing the folder.
    LocalApp t;
    t.faults.fail_nth_on(base::FsOp::try_lock, in_exports, 1, EWOULDBLOCK);
    EXPECT_EQ(code_of(t.begin("a", 1)), "DESKTOP_LOCAL_FILE_STORAGE_FAILED");
    // A file system without locks: the transfer goes on unlocked.
    t.faults.fail_nth_on(base::FsOp::try_lock, in_exports, 1, ENOLCK);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(t.save("a.txt", "abc").ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[desktop-local-file] not locked: ", 0), 0u);
  }
  const fs::path downloads = fs::path(std::getenv("HOME")) / "Downloads";
  auto in_downloads = [downloads](const fs::path& p) { return p.parent_path() == downloads; };
  const Case finishing[] = {
      {"write", base::FsOp::write, in_exports, "DESKTOP_LOCAL_FILE_WRITE_FAILED"},
      {"flush", base::FsOp::fsync, in_exports, "DESKTOP_LOCAL_FILE_WRITE_FAILED"},
      {"rename", base::FsOp::rename, in_exports, "DESKTOP_LOCAL_FILE_WRITE_FAILED"},
      {"copy create", base::FsOp::open, in_downloads, "DESKTOP_LOCAL_FILE_WRITE_FAILED"},
      {"copy write", base::FsOp::write, in_downloads, "DESKTOP_LOCAL_FILE_WRITE_FAILED"},
      {"copy flush", base::FsOp::fsync, in_downloads, "DESKTOP_LOCAL_FILE_WRITE_FAILED"},
  };
  for (const auto& c : finishing) {
    LocalApp t;
    t.faults.fail_nth_on(c.op, c.where, 1, EIO);
    EXPECT_EQ(code_of(t.save("a.txt", "abc")), c.code) << c.name;
    EXPECT_TRUE(fs::is_empty(t.exports)) << c.name;
    EXPECT_TRUE(t.downloaded().empty()) << c.name;
  }
  // A failed folder flush is reported, not taken for a failed copy.
  LocalApp t;
  t.faults.fail_nth(base::FsOp::fsync_dir, 1, EIO);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(t.save("a.txt", "abc").ok());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[desktop-local-file] folder flush failed: "),
            std::string::npos);
  t.control().fail_opener("no file manager");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(t.save("b.txt", "abc").ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[desktop-local-file] reveal failed: ", 0), 0u);
  EXPECT_EQ(t.downloaded(), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(code_of(t.save("c.txt", "abc", false)), "DESKTOP_LOCAL_FILE_OPEN_FAILED");
}

// Kills its own process at the nth write into `folder`, as a SIGKILL during the copy would.
class KilledAtWrite : public base::FaultyFs {
 public:
  KilledAtWrite(fs::path folder, int nth) : FaultyFs(base::real_fs()), folder_(std::move(folder)), nth_(nth) {}
  base::FsResult<int> open(const fs::path& path, int flags, mode_t mode) override {
    auto fd = FaultyFs::open(path, flags, mode);
    if (fd && path.parent_path() == folder_) into_folder_ = *fd;
    return fd;
  }
  base::FsStatus write_all(int fd, std::string_view bytes) override {
    if (fd == into_folder_ && ++writes_ == nth_) ::raise(SIGKILL);
    return FaultyFs::write_all(fd, bytes);
  }

 private:
  fs::path folder_;
  int nth_;
  int into_folder_ = -1;
  int writes_ = 0;
};

TEST(LocalAttachment, ACopyKilledHalfwayNeverBearsTheFileName) {
  const fs::path root = fs::path(std::getenv("HOME")) / "killed-copy";
  fs::remove_all(root);
  const fs::path folder = root / "Downloads";
  fs::create_directories(folder);
  const fs::path completed = root / "report.pdf";
  const std::string bytes = test_support::pattern_bytes(0, 3 * (1 << 20) + 17);  // several copy pieces
  std::ofstream(completed, std::ios::binary) << bytes;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KilledAtWrite seam(folder, 2);  // one piece is written, the second never
    (void)copy_download(seam, completed, folder, "report.pdf");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // What the kill left is a hidden partial file, never a short file under a name of the user's.
  std::vector<fs::path> left;
  for (auto& e : fs::directory_iterator(folder)) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].filename().string().rfind(PARTIAL_PREFIX, 0), 0u) << left[0];
  EXPECT_LT(fs::file_size(left[0]), bytes.size());
  // Its lock went with the killed process: it is a leftover like any other.
  EXPECT_EQ(remove_leftovers(base::real_fs(), {}, folder, OwnNames()), 1u);
  EXPECT_TRUE(fs::is_empty(folder));

  // The name is still free: the next copy takes it, whole.
  auto copy = copy_download(base::real_fs(), completed, folder, "report.pdf");
  ASSERT_TRUE(copy.ok()) << copy.error();
  EXPECT_EQ(*copy, folder / "report.pdf");
  EXPECT_EQ(slurp(*copy), bytes);
  EXPECT_EQ(mode_of(*copy), 0600u);
  fs::remove_all(root);
}

// Puts a file of the user's under the copy's name while the copy is flushed.
class NameTakenDuringCopy : public base::FaultyFs {
 public:
  explicit NameTakenDuringCopy(fs::path taken) : FaultyFs(base::real_fs()), taken_(std::move(taken)) {}
  base::FsStatus fsync(int fd) override {
    if (!fs::exists(taken_)) std::ofstream(taken_) << "the user's own";
    return FaultyFs::fsync(fd);
  }

 private:
  fs::path taken_;
};

TEST(LocalAttachment, ANameTakenWhileTheCopyIsWrittenIsNeverReplaced) {
  const fs::path root = fs::path(std::getenv("HOME")) / "taken-name";
  fs::remove_all(root);
  const fs::path folder = root / "Downloads";
  fs::create_directories(folder);
  const fs::path completed = root / "report.pdf";
  std::ofstream(completed, std::ios::binary) << "the attachment";
  NameTakenDuringCopy seam(folder / "report.pdf");
  auto copy = copy_download(seam, completed, folder, "report.pdf");
  ASSERT_TRUE(copy.ok()) << copy.error();
  EXPECT_EQ(*copy, folder / "report (1).pdf");
  EXPECT_EQ(slurp(*copy), "the attachment");
  EXPECT_EQ(slurp(folder / "report.pdf"), "the user's own");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"report (1).pdf", "report.pdf"}));
  fs::remove_all(root);
}

// Signs out while the copy is flushed, as a sign-out in another window would.
class SignOutDuringCopy : public base::FaultyFs {
 public:
  SignOutDuringCopy(base::FileSystem& inner, desktop_http::DesktopHttpState& http) : FaultyFs(inner), http_(http) {}
  base::FsStatus fsync(int fd) override {
    if (armed_) http_.revoke();
    return FaultyFs::fsync(fd);
  }
  bool armed_ = false;

 private:
  desktop_http::DesktopHttpState& http_;
};

TEST(LocalAttachment, ASignOutDuringTheCopyDeletesIt) {
  LocalApp t;
  SignOutDuringCopy seam(base::real_fs(), t.http());
  t.state().configure({&t.clock, &seam});
  auto id = t.begin("a.txt", 3);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(t.write(*id, 0, "abc").ok());
  seam.armed_ = true;
  EXPECT_EQ(code_of(t.finish(*id)), "DESKTOP_LOCAL_FILE_IDENTITY_CHANGED");
  EXPECT_TRUE(t.downloaded().empty());
  EXPECT_TRUE(fs::is_empty(t.exports));
  t.state().revoke();
}

// What a killed run leaves under our temporary names goes; what only looks like it stays: the
// user's files, other names, other types, links (and what they point to), files of another
// user, and the names this run has claimed.
TEST(LocalAttachment, LeftoversOfAKilledRunAreRemovedAndNothingElse) {
  const fs::path root = fs::path(std::getenv("HOME")) / "leftovers";
  fs::remove_all(root);
  const fs::path exports = root / "cache" / EXPORTS_ROOT, downloads = root / "Downloads", elsewhere = root / "elsewhere";
  for (const auto& d : {exports, downloads, elsewhere}) fs::create_directories(d);
  const std::string hex = "0123456789abcdef0123456789abcdef";
  auto id = [&](char last) { return hex.substr(0, 31) + last; };
  auto partial = [&](const std::string& digits) { return std::string(PARTIAL_PREFIX) + digits + PARTIAL_SUFFIX; };
  auto file = [](const fs::path& p, const std::string& bytes = "x") { std::ofstream(p, std::ios::binary) << bytes; };
  std::ofstream(elsewhere / "the user's.pdf") << "the user's own";
  fs::create_directories(elsewhere / "a folder");
  file(elsewhere / "a folder" / "inside.txt");

  // Ours: a staging folder with its payload, one with a completed file, a partial copy.
  const std::vector<fs::path> ours = {exports / id('0'), exports / id('1'), downloads / partial(id('2'))};
  fs::create_directories(ours[0]);
  file(ours[0] / STAGED_FILE, test_support::pattern_bytes(0, 1 << 20));
  fs::create_directories(ours[1]);
  file(ours[1] / "report.pdf");
  file(ours[2], test_support::pattern_bytes(0, 2 << 20));

  std::vector<fs::path> kept;
  auto keep_file = [&](const fs::path& p) {
    file(p);
    kept.push_back(p);
  };
  auto keep_dir = [&](const fs::path& p) {
    fs::create_directories(p);
    file(p / "inside");
    kept.push_back(p / "inside");
  };
  auto keep_link = [&](const fs::path& p, const fs::path& to) {
    fs::create_symlink(to, p);
    kept.push_back(p);
  };
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  keep_dir(exports / upper);
  keep_dir(exports / hex.substr(1));
  keep_dir(exports / (hex + "0"));
  keep_dir(exports / ("x" + hex.substr(1)));
  keep_file(exports / id('3'));                    // our name, not a folder
  keep_link(exports / id('4'), elsewhere / "a folder");
  keep_file(downloads / "report.pdf");
  keep_file(downloads / partial(upper));
  keep_file(downloads / partial(hex.substr(1)));
  keep_file(downloads / partial(hex + "0"));
  keep_file(downloads / (partial(id('5')) + ".pdf"));
  keep_file(downloads / partial(id('5')).substr(1));  // not hidden
  keep_file(downloads / (std::string(PARTIAL_PREFIX) + id('5') + ".partial"));
  keep_file(downloads / (std::string(PARTIAL_PREFIX) + id('5')));
  keep_dir(downloads / partial(id('6')));          // our name, not a regular file
  keep_link(downloads / partial(id('7')), elsewhere / "the user's.pdf");
  keep_link(downloads / partial(id('8')), elsewhere / "a folder");
  if (::getuid() == 0) {  // needs root to give files away
    keep_dir(exports / id('9'));
    keep_file(downloads / partial(id('9')));
    ASSERT_EQ(::chown((exports / id('9')).c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((downloads / partial(id('9'))).c_str(), 65534, 65534), 0);
  }
  // This run's own, claimed while the sweep runs.
  OwnNames own;
  own.sweep_started();
  own.claim(id('a'));
  own.claim(partial(id('a')));
  keep_dir(exports / id('a'));
  keep_file(downloads / partial(id('a')));

  EXPECT_EQ(remove_leftovers(base::real_fs(), exports, downloads, own), ours.size());
  for (const auto& p : ours) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_EQ(slurp(elsewhere / "the user's.pdf"), "the user's own");
  EXPECT_TRUE(fs::exists(elsewhere / "a folder" / "inside.txt"));

  // A staging root that is a link is not looked into; a missing folder is no error.
  fs::create_directories(exports / id('b'));
  fs::create_directory_symlink(exports, root / "linked-exports");
  EXPECT_EQ(remove_leftovers(base::real_fs(), root / "linked-exports", root / "missing", own), 0u);
  EXPECT_TRUE(fs::exists(exports / id('b')));
  // Once the sweep is over, nothing is claimed any more.
  own.sweep_ended();
  EXPECT_FALSE(own.claimed(id('a')));
  own.claim(id('c'));
  EXPECT_FALSE(own.claimed(id('c')));
  fs::remove_all(root);
}

// Sweeps at every flush: of the staged file, out of the transfers' map while it finishes, and
// of the partial copy in Downloads.
class SweepDuringCopy : public base::FaultyFs {
 public:
  SweepDuringCopy(fs::path exports, fs::path downloads, const OwnNames& own)
      : FaultyFs(base::real_fs()), exports_(std::move(exports)), downloads_(std::move(downloads)), own_(own) {}
  base::FsStatus fsync(int fd) override {
    removed += remove_leftovers(base::real_fs(), exports_, downloads_, own_);
    ++sweeps;
    return FaultyFs::fsync(fd);
  }
  int sweeps = 0;
  std::size_t removed = 0;

 private:
  fs::path exports_, downloads_;
  const OwnNames& own_;
};

// A sweep that runs beside this run's transfers takes none of them for a leftover: the
// staging folder and the partial copy are claimed before they are made.
TEST(LocalAttachment, ASweepBesideThisRunsTransfersLeavesThemAlone) {
  LocalApp t;
  OwnNames& own = *t.state().own_names;
  fs::create_directories(t.downloads);
  SweepDuringCopy seam(t.exports, t.downloads, own);
  t.state().configure({&t.clock, &seam});
  own.sweep_started();
  auto id = t.begin("report.pdf", 3);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(remove_leftovers(base::real_fs(), t.exports, t.downloads, own), 0u);
  ASSERT_TRUE(fs::exists(t.exports / *id / STAGED_FILE));
  ASSERT_TRUE(t.write(*id, 0, "abc").ok());
  ASSERT_TRUE(t.finish(*id).ok());
  EXPECT_EQ(seam.sweeps, 2);
  EXPECT_EQ(seam.removed, 0u);
  EXPECT_EQ(t.downloaded(), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(slurp(t.downloads / "report.pdf"), "abc");
  own.sweep_ended();
  t.state().revoke();
}

// How many descriptors of this process are open on entries under `root`.
int open_under(const fs::path& root) {
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind(root.string(), 0) == 0) ++n;
  }
  return n;
}

// Whether another open of `path` could take its lock now, as another launch's sweep would.
bool lock_free(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Each staging folder is locked for exactly its transfer's life (and an opened file's folder
// until the revocation): no descriptor, and so no lock, outlives the entry it guards, whatever
// ends it.
TEST(LocalAttachment, EachEntrysLockLastsExactlyItsLife) {
  LocalApp t;
  auto id = t.begin("a.txt", 3, false);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_FALSE(lock_free(t.exports / *id));
  EXPECT_EQ(open_under(t.exports), 2);  // the folder's lock and the staged file
  ASSERT_TRUE(t.cancel(*id).ok());
  EXPECT_EQ(open_under(t.exports), 0);

  for (const char* bad : {"x", "toolong"}) {  // a bad chunk ends it, a good one does not
    auto ended = t.begin("a.txt", 3);
    ASSERT_TRUE(ended.ok());
    (void)t.write(*ended, std::string(bad) == "x" ? 1 : 0, bad);
    EXPECT_EQ(code_of(t.write(*ended, 0, "abc")), "DESKTOP_LOCAL_FILE_MISSING");
  }
  EXPECT_EQ(open_under(t.exports), 0);

  ASSERT_TRUE(t.save("saved.txt", "abc").ok());
  EXPECT_EQ(open_under(t.exports), 0);
  EXPECT_EQ(open_under(t.downloads), 0);  // the copy's lock went once it had its name

  id = t.begin("shown.txt", 3, false);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(t.write(*id, 0, "abc").ok());
  ASSERT_TRUE(t.finish(*id).ok());
  EXPECT_FALSE(lock_free(t.exports / *id));  // the opened file's folder is still in use
  EXPECT_EQ(open_under(t.exports), 1);
  t.state().revoke();
  EXPECT_FALSE(fs::exists(t.exports / *id));
  EXPECT_EQ(open_under(t.exports), 0);

  // A begin that fails after the folder was made and locked leaves neither.
  t.faults.fail_nth(base::FsOp::chmod, 1, EACCES);
  EXPECT_EQ(code_of(t.begin("a", 1)), "DESKTOP_LOCAL_FILE_STORAGE_FAILED");
  EXPECT_TRUE(fs::is_empty(t.exports));
  EXPECT_EQ(open_under(t.exports), 0);
}

// Holds the first write into `folder` until the gate opens.
class HeldCopy : public base::FaultyFs {
 public:
  HeldCopy(fs::path folder, std::shared_ptr<test_support::Gate> gate)
      : FaultyFs(base::real_fs()), folder_(std::move(folder)), gate_(std::move(gate)) {}
  base::FsResult<int> open(const fs::path& path, int flags, mode_t mode) override {
    auto fd = FaultyFs::open(path, flags, mode);
    if (fd && path.parent_path() == folder_ && (flags & O_WRONLY)) into_folder_ = *fd;
    return fd;
  }
  base::FsStatus write_all(int fd, std::string_view bytes) override {
    if (fd == into_folder_ && !held_.exchange(true)) gate_->pass();
    return FaultyFs::write_all(fd, bytes);
  }

 private:
  fs::path folder_;
  std::shared_ptr<test_support::Gate> gate_;
  std::atomic<int> into_folder_ = -1;
  std::atomic<bool> held_ = false;
};

// A second launch of the same user whose runtime folder differs holds an instance of its own
// and sweeps at its start. Everything this launch still uses stays: a staging folder in the
// middle of its transfer, the folder of a file shown in its application, a copy being written
// into Downloads. What a killed launch left goes, its locks having gone with it.
TEST(LocalAttachment, ASecondLaunchsSweepLeavesThisLaunchsLiveFilesAlone) {
  LocalApp t;
  auto gate = std::make_shared<test_support::Gate>();
  HeldCopy seam(t.downloads, gate);
  t.state().configure({&t.clock, &seam});
  fs::create_directories(t.downloads);

  const std::string saved = test_support::pattern_bytes(0, 300'000);
  auto staging = t.begin("report.pdf", saved.size());
  ASSERT_TRUE(staging.ok()) << staging.error();
  ASSERT_TRUE(t.write(*staging, 0, saved.substr(0, 262'144)).ok());
  auto shown = t.begin("shown.txt", 5, false);
  ASSERT_TRUE(shown.ok());
  ASSERT_TRUE(t.write(*shown, 0, "shown").ok());
  ASSERT_TRUE(t.finish(*shown).ok());
  auto copying = t.begin("copied.bin", 4);
  ASSERT_TRUE(copying.ok());
  ASSERT_TRUE(t.write(*copying, 0, "copy").ok());
  auto copy = t.start<base::Status>([&] { return desktop_local_attachment_finish(t.app, t.main, t.generation, *copying); });
  ASSERT_TRUE(t.pump_until([&] { return gate->reached() > 0; }));

  // A launch that was killed with a staging folder locked.
  const fs::path killed = t.exports / std::string(32, 'e');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::mkdir(killed.c_str(), 0700);
    const int fd = ::open(killed.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_TRUE(fs::is_directory(killed));
  // Its partial copy, named to be the last the sweep looks at: once it is gone, the sweep is over.
  const fs::path last = t.downloads / (std::string(PARTIAL_PREFIX) + std::string(32, 'f') + PARTIAL_SUFFIX);
  std::ofstream(last) << "half a copy";

  {
    const fs::path sockets = t.home / "other-runtime";
    fs::create_directories(sockets);
    app_test::Child second({TAMBLOR_HEADLESS, "--socket-dir", sockets.string()});
    ASSERT_TRUE(second.read_until(R"("type":"ready")", 30s).has_value()) << second.stderr_text();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (fs::exists(last) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(fs::exists(last)) << "the second launch did not sweep";
  }
  gate->open();
  EXPECT_FALSE(fs::exists(killed));
  std::error_code ec;
  EXPECT_EQ(fs::file_size(t.exports / *staging / STAGED_FILE, ec), 262'144u) << ec.message();
  EXPECT_EQ(slurp(t.exports / *shown / "shown.txt"), "shown");

  EXPECT_EQ(code_of(copy.wait()), "<ok>");
  EXPECT_EQ(slurp(t.downloads / "copied.bin"), "copy");
  ASSERT_TRUE(t.write(*staging, 262'144, saved.substr(262'144)).ok());
  EXPECT_EQ(code_of(t.finish(*staging)), "<ok>");
  EXPECT_TRUE(slurp(t.downloads / "report.pdf") == saved);
  t.state().revoke();
}

}  // namespace
}  // namespace attachments_test

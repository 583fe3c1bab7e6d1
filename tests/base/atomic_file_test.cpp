/*
 * Runs base::write_file_atomic in temporary folders, partly through a FaultyFs that records file
 * system calls and makes chosen ones fail. The write goes to a temporary file that is renamed over
 * the target, and the folder is synced last. The tests therefore check two things after a call:
 * what the target holds and which names remain in its folder. A failure up to the rename must
 * leave the old content, while a later one finds the new content in place.
 */
#include "base/atomic_file.h"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

using base::AtomicStep;
using base::FaultyFs;
using base::FsOp;
using base_test::TempDir;

// Sorts the names because directory_iterator gives them in no specified order. Comparing the whole
// list also exposes a leftover temporary file, whatever its name.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicFile, ReplacesTargetWithExactMode) {
  TempDir tmp;
  auto target = tmp / "settings.json";
  base_test::spit(target, "old");
  // A umask of 077 would cut a mode of 0644 down to 0600 at creation, so the test passes only if
  // the mode is set explicitly. The umask belongs to the whole process and is restored before any
  // assertion can leave the test.
  mode_t old_mask = ::umask(077);
  auto r = base::write_file_atomic(base::real_fs(), target, "new bytes", {.mode = 0644});
  ::umask(old_mask);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(base_test::slurp(target), "new bytes");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicFile, ModeIsSetBeforeAnyByteIsWritten) {
  TempDir tmp;
  FaultyFs fs(base::real_fs());
  auto r = base::write_file_atomic(fs, tmp / "key", "secret", {.mode = 0600});
  ASSERT_TRUE(r.ok());
  std::vector<FsOp> ops;
  for (const auto& c : fs.calls()) ops.push_back(c.op);
  // The mode comes before the first byte so that the content is not readable under a wider mode,
  // and the fsync comes before the rename so that the new name does not point at unsynced data.
  std::vector<FsOp> want = {FsOp::open,  FsOp::fchmod, FsOp::write,    FsOp::fsync,
                            FsOp::close, FsOp::rename, FsOp::fsync_dir};
  EXPECT_EQ(ops, want);
}

TEST(AtomicFile, EachFailingStepLeavesTargetAndNoTemporaryFile) {
  struct Case {
    FsOp op;
    AtomicStep step;
  };
  // Pairs the failing call with the step reported to the caller. Open and fchmod both count as
  // creating the temporary file.
  const Case cases[] = {
      {FsOp::open, AtomicStep::create_temp}, {FsOp::fchmod, AtomicStep::create_temp},
      {FsOp::write, AtomicStep::write},      {FsOp::fsync, AtomicStep::sync},
      {FsOp::close, AtomicStep::close},      {FsOp::rename, AtomicStep::rename},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(base::fs_op_name(c.op)));
    TempDir tmp;
    auto target = tmp / "state.json";
    base_test::spit(target, "original");
    FaultyFs fs(base::real_fs());
    fs.fail_nth(c.op, 1, ENOSPC);
    auto r = base::write_file_atomic(fs, target, "replacement");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().step, c.step);
    EXPECT_EQ(r.error().cause.err_no, ENOSPC);
    EXPECT_EQ(r.error().text(), std::string(base::atomic_step_name(c.step)) + ": No space left on device");
    EXPECT_EQ(base_test::slurp(target), "original");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});
  }
}

TEST(AtomicFile, FolderSyncFailureComesAfterTheRename) {
  TempDir tmp;
  auto target = tmp / "state.json";
  FaultyFs fs(base::real_fs());
  fs.fail_nth(FsOp::fsync_dir, 1, EIO);
  auto r = base::write_file_atomic(fs, target, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().step, AtomicStep::sync_dir);
  // The rename has already happened, so an error from this step does not mean that the old content
  // is still there.
  EXPECT_EQ(base_test::slurp(target), "new");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});

  FaultyFs no_sync(base::real_fs());
  // The fault is armed, but with sync_dir off the call it waits for is not made, so the write
  // succeeds.
  no_sync.fail_nth(FsOp::fsync_dir, 1, EIO);
  EXPECT_TRUE(base::write_file_atomic(no_sync, target, "again", {.sync_dir = false}).ok());
}

TEST(AtomicFile, TemporaryNameClashIsRetriedAndMissingFolderFails) {
  TempDir tmp;
  FaultyFs fs(base::real_fs());
  fs.fail_nth(FsOp::open, 1, EEXIST);
  ASSERT_TRUE(base::write_file_atomic(fs, tmp / "f", "x").ok());
  // The count includes the failed call: one open that met the name clash and one that succeeded.
  EXPECT_EQ(fs.count(FsOp::open), 2);

  auto r = base::write_file_atomic(base::real_fs(), tmp / "no/such/f", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().step, AtomicStep::create_temp);
  EXPECT_EQ(r.error().cause.err_no, ENOENT);
}

}  // namespace

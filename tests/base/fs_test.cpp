/*
 * Checks the file system layer on real temporary folders, first directly and then through
 * FaultyFs, which passes calls on and makes selected ones fail. Errors come back as values holding
 * the operation, path and errno, so tests can compare them exactly. The fault rules count calls,
 * which makes the order of calls inside each FaultyFs test part of what it checks.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

using base::FaultyFs;
using base::FileType;
using base::FsOp;
using base_test::TempDir;

TEST(RealFs, WritesReadsAndDescribesFiles) {
  TempDir tmp;
  auto& fs = base::real_fs();
  auto p = tmp / "a.txt";
  // O_EXCL makes the open fail if the name exists, which the second attempt below relies on to get
  // EEXIST.
  auto fd = fs.open(p, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  ASSERT_TRUE(fs.write_all(*fd, "hello world").ok());
  ASSERT_TRUE(fs.fsync(*fd).ok());
  ASSERT_TRUE(fs.close(*fd).ok());

  auto again = fs.open(p, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().err_no, EEXIST);
  EXPECT_EQ(again.error().op, FsOp::open);
  EXPECT_NE(again.error().text().find("File exists"), std::string::npos);

  auto info = fs.lstat(p);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->exists);
  EXPECT_EQ(info->type, FileType::regular);
  EXPECT_EQ(info->size, 11u);
  EXPECT_NE(info->inode, 0u);

  auto ro = fs.open(p, O_RDONLY);
  ASSERT_TRUE(ro.ok());
  // Asks for 100 bytes from offset 6 and gets the 5 that are left. The read after it still starts
  // at "hello", because pread does not move the descriptor's position.
  EXPECT_EQ(*fs.pread(*ro, 6, 100), "world");
  EXPECT_EQ(*fs.read(*ro, 5), "hello");
  ASSERT_TRUE(fs.close(*ro).ok());

  EXPECT_EQ(*fs.read_file(p), "hello world");
  // The file's 11 bytes exceed the limit of 4, and the result is an error and not a shortened
  // text.
  auto big = fs.read_file(p, 4);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().err_no, EFBIG);

  // A missing file is a successful answer with exists set to false, so callers must test that
  // field as well as ok().
  auto missing = fs.stat(tmp / "nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->exists);
}

TEST(RealFs, DirectoriesLinksAndCopies) {
  TempDir tmp;
  auto& fs = base::real_fs();
  ASSERT_TRUE(fs.create_directories(tmp / "x/y/z").ok());
  ASSERT_TRUE(fs.create_directories(tmp / "x/y").ok());  // already there
  base_test::spit(tmp / "x/file", "data");
  // A regular file stands where a folder is needed in the path, so this has to fail and not
  // replace the file.
  auto not_dir = fs.create_directories(tmp / "x/file/sub");
  EXPECT_FALSE(not_dir.ok());

  // O_NOFOLLOW refuses to open through a symbolic link.
  ASSERT_EQ(::symlink((tmp / "x/file").c_str(), (tmp / "x/link").c_str()), 0);
  auto via_link = fs.open(tmp / "x/link", O_WRONLY | O_NOFOLLOW);
  ASSERT_FALSE(via_link.ok());
  EXPECT_EQ(via_link.error().err_no, ELOOP);
  // lstat describes the link itself, while stat follows it to the file.
  EXPECT_EQ(fs.lstat(tmp / "x/link")->type, FileType::symlink);
  EXPECT_EQ(fs.stat(tmp / "x/link")->type, FileType::regular);

  auto entries = fs.list_dir(tmp / "x");
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 3u);
  // The entries are compared by position, so list_dir has to return them sorted by name.
  EXPECT_EQ((*entries)[0].name, "file");
  EXPECT_EQ((*entries)[1].name, "link");
  EXPECT_EQ((*entries)[1].type, FileType::symlink);
  EXPECT_EQ((*entries)[2].name, "y");
  EXPECT_EQ((*entries)[2].type, FileType::directory);

  ASSERT_TRUE(fs.copy_file(tmp / "x/file", tmp / "copy", 0640).ok());
  EXPECT_EQ(base_test::slurp(tmp / "copy"), "data");
  EXPECT_EQ(fs.stat(tmp / "copy")->mode, 0640u);
  EXPECT_FALSE(fs.copy_file(tmp / "x/file", tmp / "copy").ok());  // never overwrites

  // remove_all takes the link away, not what it points at.
  ASSERT_EQ(::symlink((tmp / "copy").c_str(), (tmp / "x/y/back").c_str()), 0);
  ASSERT_TRUE(fs.remove_all(tmp / "x").ok());
  EXPECT_FALSE(fs.stat(tmp / "x")->exists);
  EXPECT_TRUE(fs.stat(tmp / "copy")->exists);
  EXPECT_TRUE(fs.remove_all(tmp / "x").ok());  // missing is fine
  EXPECT_TRUE(fs.fsync_dir(tmp.path()).ok());
}

TEST(FaultyFs, FailsTheNthMatchingCallOnly) {
  TempDir tmp;
  FaultyFs fs(base::real_fs());
  // Counts only stat calls and fires once: the first passes, the second fails and the third passes
  // again.
  fs.fail_nth(FsOp::stat, 2, EACCES);
  EXPECT_TRUE(fs.stat(tmp.path()).ok());
  auto second = fs.stat(tmp.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().err_no, EACCES);
  EXPECT_EQ(second.error().message, "Permission denied");
  EXPECT_TRUE(fs.stat(tmp.path()).ok());

  FaultyFs any(base::real_fs());
  // Counts calls of every kind, so the stat and the lstat use up the first two and the mkdir is
  // the third.
  any.fail_nth_call(3, ENOSPC);
  EXPECT_TRUE(any.stat(tmp.path()).ok());
  EXPECT_TRUE(any.lstat(tmp.path()).ok());
  EXPECT_FALSE(any.mkdir(tmp / "d").ok());
  EXPECT_FALSE(base::real_fs().stat(tmp / "d")->exists);  // the failed call did nothing
  EXPECT_TRUE(any.mkdir(tmp / "d").ok());
  // Failed calls are recorded too: stat, lstat, the failed mkdir at index 2 and the repeated one.
  ASSERT_EQ(any.calls().size(), 4u);
  EXPECT_TRUE(any.calls()[2].failed);
  EXPECT_EQ(any.count(FsOp::mkdir), 2);

  FaultyFs sticky(base::real_fs());
  FaultyFs::Rule rule;
  rule.op = FsOp::lstat;
  rule.nth = 2;
  // A sticky rule keeps failing from its nth match on, unlike the rules above, which let later
  // calls through.
  rule.sticky = true;
  sticky.add_rule(rule);
  EXPECT_TRUE(sticky.lstat(tmp.path()).ok());
  EXPECT_FALSE(sticky.lstat(tmp.path()).ok());
  EXPECT_FALSE(sticky.lstat(tmp.path()).ok());
}

TEST(FaultyFs, MatchesDescriptorCallsByTheOpenedPath) {
  TempDir tmp;
  FaultyFs fs(base::real_fs());
  // A write is given only a descriptor, so the wrapper has to remember which path each one was
  // opened with. The write to "a" does not match and leaves the count for "b" untouched.
  fs.fail_nth_on(
      FsOp::write, [](const auto& p) { return p.filename() == "b"; }, 1, EIO);
  auto a = fs.open(tmp / "a", O_WRONLY | O_CREAT, 0600);
  auto b = fs.open(tmp / "b", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(fs.write_all(*a, "x").ok());
  auto failed = fs.write_all(*b, "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().path, tmp / "b");
  EXPECT_EQ(base_test::slurp(tmp / "b"), "");

  // A failed close still releases the descriptor, as the real call does.
  fs.fail_nth(FsOp::close, 1, EIO);
  EXPECT_FALSE(fs.close(*a).ok());
  // fcntl returns -1 for a closed descriptor. This is checked before anything else is opened,
  // since a new file could be given the same number.
  EXPECT_EQ(::fcntl(*a, F_GETFD), -1);
  EXPECT_TRUE(fs.close(*b).ok());
}

}  // namespace

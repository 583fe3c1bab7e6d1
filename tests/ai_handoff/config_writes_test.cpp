/*
 * These tests write batches of configuration changes to real temporary folders and check contents,
 * modes, backups and leftovers. Each change to an existing file is backed up and then written
 * through a temporary file and a rename; when a step fails, the changes already made are undone,
 * newest first. FaultyFs wraps the real file system, records calls and fails a chosen occurrence
 * of an operation, so the expected counts depend on the order in which the code makes its calls.
 * The last tests cover the single-file helpers and their error texts.
 */
#include "integrations/ai_handoff/config_writes.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace ai_handoff {
namespace {

using testing::mode_of;
using testing::names_with_prefix;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// 2026-03-04 05:06:07 UTC
const auto NOW = std::chrono::system_clock::time_point(std::chrono::seconds(1772600767));
// The form change_stamp gives NOW. Backup names are built from it, so the two constants have to
// change together.
const std::string STAMP = "20260304-050607";

TEST(ConfigWrites, ChangeStampIsUtcAndNeverBefore1970) {
  // Times before the epoch are clamped to 1970 and not formatted as negative or earlier dates,
  // whether five seconds or three years before.
  EXPECT_EQ(change_stamp(NOW), STAMP);
  EXPECT_EQ(change_stamp(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), "19700101-000000");
  EXPECT_EQ(change_stamp(std::chrono::system_clock::time_point(std::chrono::hours(24 * 365) * -3)), "19700101-000000");
}

TEST(ConfigWrites, EmptyBatchTouchesNothing) {
  // An empty call log proves more than unchanged files would: not even a lookup is made.
  base::FaultyFs faulty(base::real_fs());
  EXPECT_TRUE(apply_config_changes(faulty, {}, NOW).ok());
  EXPECT_TRUE(faulty.calls().empty());
}

TEST(ConfigWrites, NewFilesGetFoldersAndMode0644ExistingOnesKeepTheirBits) {
  TempDir dir;
  auto fresh = dir.path() / "a" / "b" / "settings.json";
  auto secret = dir.path() / "secret.json";
  auto setuid = dir.path() / "setuid.json";
  write_file(secret, "old", 0600);
  write_file(setuid, "old", 04755);
  // Each change holds the target, its earlier content and its new content. nullopt as the earlier
  // content marks a file that does not exist yet, so it gets no backup and is deleted if the batch
  // is rolled back.
  std::vector<ConfigChange> batch = {{fresh, std::nullopt, "new"}, {secret, "old", "s"}, {setuid, "old", "u"}};
  ASSERT_TRUE(apply_config_changes(base::real_fs(), batch, NOW).ok());
  EXPECT_EQ(read_file(fresh), "new");
  EXPECT_EQ(mode_of(fresh), 0644u);
  EXPECT_EQ(mode_of(secret), 0600u);
  // 04755 becomes 0755: the read, write and execute bits carry over to the replacement, the setuid
  // bit does not.
  EXPECT_EQ(mode_of(setuid), 0755u);
  EXPECT_TRUE(names_with_prefix(fresh.parent_path(), "settings.json.tamblor-backup-").empty());
  EXPECT_EQ(names_with_prefix(dir.path(), "secret.json.tamblor-backup-"),
            std::vector<std::string>{"secret.json.tamblor-backup-" + STAMP});
  EXPECT_EQ(read_file(dir.path() / ("secret.json.tamblor-backup-" + STAMP)), "old");
  // The backup holds the old content, so it must be as private as the file it came from.
  EXPECT_EQ(mode_of(dir.path() / ("secret.json.tamblor-backup-" + STAMP)), 0600u);
}

TEST(ConfigWrites, BackupNamesCountUpPastTakenOnes) {
  TempDir dir;
  auto target = dir.path() / "settings.json";
  write_file(target, "v0");
  write_file(dir.path() / ("settings.json.tamblor-backup-" + STAMP), "taken");
  write_file(dir.path() / ("settings.json.tamblor-backup-" + STAMP + "-1"), "taken too");
  ASSERT_TRUE(apply_config_changes(base::real_fs(), {{target, "v0", "v1"}}, NOW).ok());
  // The plain name and the one ending in -1 are taken, so the counter reaches -2. An existing
  // backup is never overwritten, as it may be the last copy of an earlier state.
  EXPECT_EQ(read_file(dir.path() / ("settings.json.tamblor-backup-" + STAMP + "-2")), "v0");
  EXPECT_EQ(read_file(dir.path() / ("settings.json.tamblor-backup-" + STAMP)), "taken");
}

TEST(ConfigWrites, SameTargetTwiceBacksUpEachStateAndRollsBackToTheFirst) {
  TempDir dir;
  auto target = dir.path() / "settings.json";
  write_file(target, "before");
  // Both changes name "before" as the earlier content, although the file holds "first" when the
  // second one starts. The second backup must still contain "first", so it reflects the file at
  // that moment. Both fall in the same second, hence the -1.
  ASSERT_TRUE(
      apply_config_changes(base::real_fs(), {{target, "before", "first"}, {target, "before", "second"}}, NOW).ok());
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(read_file(dir.path() / ("settings.json.tamblor-backup-" + STAMP)), "before");
  EXPECT_EQ(read_file(dir.path() / ("settings.json.tamblor-backup-" + STAMP + "-1")), "first");

  write_file(target, "before");
  base::FaultyFs faulty(base::real_fs());
  // Renames 1 and 2 write the target twice and rename 3 writes the other file. The failure
  // therefore comes after both changes to the target, and undoing them must end at "before" and
  // not at "first".
  faulty.fail_nth(base::FsOp::rename, 3, ENOSPC);
  auto other = dir.path() / "other.json";
  // The later time gives these backups a new stamp, apart from those of the first half.
  auto failed = apply_config_changes(
      faulty, {{target, "before", "first"}, {target, "before", "second"}, {other, std::nullopt, "x"}},
      NOW + std::chrono::seconds(1));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(read_file(target), "before");
  EXPECT_FALSE(fs::exists(other));
}

// Three changes: an existing file, a new one and an existing one. Failing the write of
// each in turn leaves the earlier ones as they were, newest restored first.
TEST(ConfigWrites, FailedWriteRollsBackTheEarlierOnes) {
  for (int failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE("failing write " + std::to_string(failing));
    TempDir dir;
    auto a = dir.path() / "a" / "settings.json";
    auto b = dir.path() / "b" / "hooks.json";
    auto c = dir.path() / "c" / "settings.json";
    write_file(a, "a0");
    write_file(c, "c0");
    std::vector<ConfigChange> batch = {{a, "a0", "a1"}, {b, std::nullopt, "b1"}, {c, "c0", "c1"}};
    base::FaultyFs faulty(base::real_fs());
    // Each write makes one rename and backups go through copy_file, so the nth rename belongs to
    // the nth change. Adding a rename elsewhere in the sequence would shift which write fails.
    faulty.fail_nth(base::FsOp::rename, failing, ENOSPC);
    auto result = apply_config_changes(faulty, batch, NOW);
    ASSERT_FALSE(result.ok());
    const auto& failed_target = batch[failing - 1].target;
    EXPECT_EQ(result.error(), "写入 " + failed_target.string() + " 失败：No space left on device");
    EXPECT_EQ(read_file(a), "a0");
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(read_file(c), "c0");
    // backups made so far stay: a's always, c's when its backup came before its failed write
    EXPECT_EQ(names_with_prefix(a.parent_path(), "settings.json.tamblor-backup-").size(), 1u);
    // The batch stops at its first failure, so c is backed up only when it is the change that
    // fails. A failing write of a still leaves a's backup, because the backup comes first.
    EXPECT_EQ(names_with_prefix(c.parent_path(), "settings.json.tamblor-backup-").size(), failing == 3 ? 1u : 0u);
    // no temporary file is left beside any target
    for (const auto& folder : {a.parent_path(), c.parent_path()}) {
      // The folder of b is left out because it need not exist when the first write fails, and
      // iterating a missing folder throws.
      for (const auto& e : fs::directory_iterator(folder)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
      }
    }
    // newest first: with a and b written, b is deleted before a is restored
    if (failing == 3) {
      // The successful renames are a's write, b's write and a's restore, with c's failed one
      // skipped. The last of them is thus the restore, and deleting b must come before it. The
      // start value of -1 shows whether the deletion was seen at all.
      auto calls = faulty.calls();
      std::ptrdiff_t unlink_b = -1, last_rename = -1;
      for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op == base::FsOp::unlink && calls[i].path == b) unlink_b = static_cast<std::ptrdiff_t>(i);
        if (calls[i].op == base::FsOp::rename && !calls[i].failed) last_rename = static_cast<std::ptrdiff_t>(i);
      }
      ASSERT_GE(unlink_b, 0);
      EXPECT_LT(unlink_b, last_rename);
    }
  }
}

TEST(ConfigWrites, FailedBackupStopsBeforeItsWrite) {
  TempDir dir;
  auto a = dir.path() / "a.json";
  auto b = dir.path() / "b.json";
  write_file(a, "a0");
  write_file(b, "b0");
  base::FaultyFs faulty(base::real_fs());
  // The second copy is b's backup. By then a already holds a1, so this also shows that a failed
  // backup rolls back earlier writes and that a's own backup stays.
  faulty.fail_nth(base::FsOp::copy_file, 2, EACCES);
  auto result = apply_config_changes(faulty, {{a, "a0", "a1"}, {b, "b0", "b1"}}, NOW);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "备份 " + b.string() + " 失败：Permission denied");
  EXPECT_EQ(read_file(a), "a0");
  EXPECT_EQ(read_file(b), "b0");
  EXPECT_EQ(read_file(dir.path() / ("a.json.tamblor-backup-" + STAMP)), "a0");
}

TEST(ConfigWrites, FailingRollBackIsSilent) {
  TempDir dir;
  auto a = dir.path() / "a.json";
  auto b = dir.path() / "b.json";
  write_file(a, "a0");
  // Both faults count the same renames: the first writes a, the second fails for b, and the third
  // is the attempt to restore a. The caller gets the error that began the rollback, not the one
  // met during it.
  base::FaultyFs faulty(base::real_fs());
  faulty.fail_nth(base::FsOp::rename, 2, EIO);    // b's write
  faulty.fail_nth(base::FsOp::rename, 3, EROFS);  // a's restore
  auto result = apply_config_changes(faulty, {{a, "a0", "a1"}, {b, std::nullopt, "b1"}}, NOW);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "写入 " + b.string() + " 失败：Input/output error");
  EXPECT_EQ(read_file(a), "a1");  // could not be restored; nothing said about it
}

TEST(ConfigWrites, LinkedConfigurationReplacesTheRealFileAndKeepsTheLink) {
  TempDir dir;
  auto real = dir.path() / "dotfiles" / "settings.json";
  auto link = dir.path() / ".claude" / "settings.json";
  write_file(real, "{}");
  fs::create_directories(link.parent_path());
  fs::create_symlink("../dotfiles/settings.json", link);
  auto target = resolve_write_target(base::real_fs(), link);
  // The temporary folder may itself be reached through a link, so the expected path is made
  // canonical as well.
  EXPECT_EQ(target, fs::canonical(real));
  // A rename onto a link replaces the link and not the file behind it. Resolving the target first
  // is what keeps the link, and it also places the backup beside the real file.
  ASSERT_TRUE(apply_config_changes(base::real_fs(), {{target, "{}", "new"}}, NOW).ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "new");
  EXPECT_EQ(names_with_prefix(real.parent_path(), "settings.json.tamblor-backup-").size(), 1u);
  EXPECT_TRUE(names_with_prefix(link.parent_path(), "settings.json.tamblor-backup-").empty());

  auto dangling = dir.path() / "dangling.json";
  fs::create_symlink(dir.path() / "nowhere" / "x.json", dangling);
  // A link to nothing cannot be resolved, and a missing file has nothing to resolve, so both paths
  // come back as given.
  EXPECT_EQ(resolve_write_target(base::real_fs(), dangling), dangling);
  EXPECT_EQ(resolve_write_target(base::real_fs(), dir.path() / "missing.json"), dir.path() / "missing.json");
}

TEST(ConfigWrites, WriteAtomicStepsAndTheirTexts) {
  TempDir dir;
  auto target = dir.path() / "new" / "deep" / "file.json";
  // Missing parent folders are created on the way, and the given mode applies to the new file.
  ASSERT_TRUE(write_atomic(base::real_fs(), target, "one", 0600).ok());
  EXPECT_EQ(read_file(target), "one");
  EXPECT_EQ(mode_of(target), 0600u);

  base::FaultyFs faulty(base::real_fs());
  faulty.fail_nth(base::FsOp::rename, 1, EXDEV);
  auto failed = write_atomic(faulty, target, "two");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "写入 " + target.string() + " 失败：Invalid cross-device link");
  EXPECT_EQ(read_file(target), "one");
  // One entry in the folder means that the temporary file was removed after its rename failed.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

  base::FaultyFs no_dirs(base::real_fs());
  no_dirs.fail_nth(base::FsOp::create_directories, 1, EACCES);
  auto elsewhere = dir.path() / "x" / "y.json";
  auto no_parent = write_atomic(no_dirs, elsewhere, "z");
  ASSERT_FALSE(no_parent.ok());
  // The message names the folder that could not be made, not the file that was to go into it.
  EXPECT_EQ(no_parent.error(), "创建 " + elsewhere.parent_path().string() + " 失败：Permission denied");

  EXPECT_EQ(write_atomic(base::real_fs(), "/", "x").error(), "/ 没有上级目录");
}

TEST(ConfigWrites, ReadOptionalAndRemoveIfExists) {
  TempDir dir;
  auto missing = read_optional(base::real_fs(), dir.path() / "missing");
  ASSERT_TRUE(missing.ok());
  // A missing file is a success without a value, so callers can tell it from a file that exists
  // but cannot be read.
  EXPECT_FALSE(missing->has_value());
  // The byte FF never occurs in UTF-8, so this file can be opened but is refused as text.
  write_file(dir.path() / "bad", "ok\xFF");
  auto bad = read_optional(base::real_fs(), dir.path() / "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("读取 " + (dir.path() / "bad").string() + " 失败：", 0), 0u);
  auto folder = read_optional(base::real_fs(), dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "读取 " + dir.path().string() + " 失败：Is a directory");

  EXPECT_TRUE(remove_if_exists(base::real_fs(), dir.path() / "missing").ok());
  EXPECT_TRUE(remove_if_exists(base::real_fs(), dir.path() / "bad").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "bad"));
  fs::create_directory(dir.path() / "sub");
  auto not_file = remove_if_exists(base::real_fs(), dir.path() / "sub");
  ASSERT_FALSE(not_file.ok());
  // Only the start is compared, because systems give different reasons for refusing to unlink a
  // folder.
  EXPECT_EQ(not_file.error().rfind("删除 " + (dir.path() / "sub").string() + " 失败：", 0), 0u);
}

}  // namespace
}  // namespace ai_handoff

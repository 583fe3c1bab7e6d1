/*
 * Runs updater::install_package on small packages built in memory and checks the folder tree it
 * leaves behind. The fixture lays out an old installation in a temporary folder and records a
 * snapshot of it. A test then writes a package beside that folder, installs it through the real
 * file system or through a FaultyFs wrapped around it, and compares the tree with the new contents
 * or with the recorded old ones. The names left in the temporary folder are compared as well,
 * because staging and set-aside folders are siblings of the installed one.
 */
#include "config/updater/installer.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace updater_test;

struct InstallFixture : ::testing::Test {
  TempDir tmp;
  fs::path app = tmp.path() / "Tamblor";
  fs::path package = tmp.path() / "pkg" / "update.tar.gz";
  std::map<std::string, std::string> old_snapshot;

  // The snapshot is taken last, so it covers the file, the nested file and the link. Neither
  // resources/old.txt nor the link is in the packages used here, so they show whether an old tree
  // was replaced or merged.
  void SetUp() override {
    write_file(app / "tamblor", "old executable");
    write_file(app / "resources" / "old.txt", "only in the old version");
    fs::create_symlink("tamblor", app / "current");
    old_snapshot = snapshot(app);
  }
  void put_package(const std::vector<Entry>& entries) { write_file(package, make_package(entries)); }
  // The installed folder is untouched and nothing of the attempt is left beside it.
  void expect_old_install_intact() {
    EXPECT_EQ(snapshot(app), old_snapshot);
    // pkg exists only after a test has written a package, so this check must come after that. A
    // staging or set-aside folder left behind would add a third name.
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"Tamblor", "pkg"}));
  }
};

// Bytes that do not compress, so a cut package really lacks data.
std::string noise(std::size_t n) {
  std::string out(n, '\0');
  // A fixed seed gives the same bytes on each run. It must not be zero: shifts and xors of zero
  // stay zero, and the output would then compress to almost nothing.
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Keeps the low eight bits of the 32-bit state as the next byte.
    c = static_cast<char>(x);
  }
  return out;
}

// The order matters to callers and to the installer: the hard link comes after the file it names,
// and the folder ro comes last because a test changes it through entries.back().
std::vector<Entry> good_entries() {
  // A hard link names its target by the full path inside the archive, while the symbolic links
  // below are relative to the folder they stand in.
  Entry hard{"Tamblor/lib/copy.so.1", AE_IFREG, "", "Tamblor/lib/libx.so.1", true, 0644};
  // lib/back shows why links must be resolved and not just read: self is ".", so self/../tamblor
  // goes from lib to lib, up to Tamblor, and ends at Tamblor/tamblor, which is inside.
  return {
      dir("Tamblor/"),
      file("Tamblor/tamblor", "new executable", 0755),
      dir("Tamblor/lib"),
      file("Tamblor/lib/libx.so.1", "library"),
      link_entry("Tamblor/lib/libx.so", "libx.so.1"),
      link_entry("Tamblor/lib/up", "../tamblor"),
      link_entry("Tamblor/lib/self", "."),
      link_entry("Tamblor/lib/back", "self/../tamblor"),  // through a link, still inside
      hard,
      file("Tamblor/share/deep/data.bin", std::string("\0\1\2", 3)),  // parents not listed
      file("Tamblor/资源/说明.txt", "UTF-8 names"),
      dir("Tamblor/ro"),
  };
}

TEST_F(InstallFixture, ReplacesTheFolderAndCleansUp) {
  // Leftovers of an attempt cut off by a crash go too; a look-alike of another folder stays.
  write_file(tmp.path() / ".Tamblor.update-0123" / "half", "x");
  // Both name patterns count as leftovers of this folder: the half-unpacked new one and the old
  // one set aside. The digits after the dash differ, so they are found by prefix.
  write_file(tmp.path() / ".Tamblor.previous-4567" / "tamblor", "older");
  write_file(tmp.path() / ".Other.update-89" / "keep", "x");
  auto entries = good_entries();
  entries.back().perm = 0555;  // the owner keeps write rights on a folder, for the next update
  // The file comes after its read-only parent in the archive, so unpacking must still be able to
  // write into ro.
  entries.push_back(file("Tamblor/ro/inside", "x"));
  put_package(entries);
  auto s = updater::install_package(base::real_fs(), package, app);
  ASSERT_TRUE(s.ok()) << s.error();
  // Each value gives the kind of entry: d for a folder, l: with the link text, or f with the
  // permissions in decimal and then the contents. 0755 is 493 and 0644 is 420. The binary file
  // needs an explicit length of 8, five characters of prefix and three bytes, because a NUL would
  // end the literal early.
  std::map<std::string, std::string> expected = {
      {"tamblor", "f493:new executable"},
      {"lib", "d"},
      {"lib/libx.so.1", "f420:library"},
      {"lib/libx.so", "l:libx.so.1"},
      {"lib/up", "l:../tamblor"},
      {"lib/self", "l:."},
      {"lib/back", "l:self/../tamblor"},
      {"lib/copy.so.1", "f420:library"},
      {"share", "d"},
      {"share/deep", "d"},
      {"share/deep/data.bin", std::string("f420:\0\1\2", 8)},
      {"资源", "d"},
      {"资源/说明.txt", "f420:UTF-8 names"},
      {"ro", "d"},
      {"ro/inside", "f420:x"},
  };
  // The comparison is of whole maps, so resources/old.txt and the link current must be gone: the
  // old folder is replaced, not merged into.
  EXPECT_EQ(snapshot(app), expected);
  // 0555 with the owner's write bit 0200 added is 0755.
  EXPECT_EQ(fs::status(app / "ro").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{".Other.update-89", "Tamblor", "pkg"}));
}

// Each case must fail with its own reason, leave the old installation as it was and write nothing
// at the escape path.
TEST_F(InstallFixture, HostilePackagesInstallNothing) {
  // The escape target lies inside the temporary folder, so a write that got out would be seen here
  // and removed with the rest.
  auto escape = tmp.path() / "escaped";
  struct Case {
    const char* name;
    std::string bytes;
    const char* error_part;
  };
  // Appended to "Tamblor/../" this gives Tamblor/../../escaped, one level above the folder that
  // holds Tamblor.
  const std::string file_outside = "../" + escape.filename().string();
  Entry fifo{"Tamblor/fifo", AE_IFIFO, "", "", false, 0644};
  Entry chr{"Tamblor/tty", AE_IFCHR, "", "", false, 0644};
  Entry dangling_hard{"Tamblor/h", AE_IFREG, "", "Tamblor/nothing", true, 0644};
  // In the link cases the text alone misleads. With a as ".", the target a/.. reads as Tamblor but
  // resolves to its parent. With x as s/.., nothing is wrong until s arrives as ".", so links
  // already accepted have to be judged again when later ones appear. The truncated case keeps
  // 100000 bytes of a package holding 200000 bytes of noise, so file data is surely missing.
  std::vector<Case> cases = {
      {"absolute path", make_package({file("Tamblor/a", "a"), file(escape.string(), "x")}), "absolute path"},
      {"dot-dot", make_package({file("Tamblor/../" + file_outside, "x")}), "leaves the folder"},
      {"link to an absolute path", make_package({link_entry("Tamblor/l", "/etc/passwd")}), "link leads outside"},
      {"link climbing out", make_package({link_entry("Tamblor/sub/l", "../../x")}), "link leads outside"},
      // Each link's text alone stays inside; resolved through the links before it, it does not.
      {"a link through a link to the folder",
       make_package({link_entry("Tamblor/a", "."), link_entry("Tamblor/b", "a/..")}), "link leads outside"},
      {"a link through a link that climbs",
       make_package(
           {dir("Tamblor/d"), link_entry("Tamblor/d/up", ".."), link_entry("Tamblor/e", "d/up/../" + file_outside)}),
       "link leads outside"},
      {"a link made to leave by a later one",
       make_package({link_entry("Tamblor/x", "s/.."), link_entry("Tamblor/s", ".")}), "link leads outside"},
      {"links in a loop", make_package({link_entry("Tamblor/p", "q/x"), link_entry("Tamblor/q", "p")}), "loop"},
      {"write through a link",
       make_package({dir("Tamblor/real"), link_entry("Tamblor/l", "real"), file("Tamblor/l/x", "x")}),
       "passes through a link"},
      {"fifo", make_package({fifo}), "device files"},
      {"device", make_package({chr}), "device files"},
      {"hard link to nothing", make_package({dangling_hard}), "no earlier file"},
      {"same file twice", make_package({file("Tamblor/a", "1"), file("Tamblor/./a", "2")}), "names a file twice"},
      {"two top-level folders", make_package({file("Tamblor/a", "1"), file("Other/b", "2")}), "more than one"},
      {"a file at the top", make_package({file("tamblor", "1")}), "top level must be one folder"},
      {"empty archive", make_package({}), "empty"},
      {"plain tar", make_package({file("Tamblor/a", "1")}, /*gzip=*/false), "not a gzip"},
      {"not an archive", std::string(600, 'j'), ""},
      {"truncated", make_package({file("Tamblor/a", noise(200000))}).substr(0, 100000), ""},
  };
  // The same installation serves all cases in turn, so its state is checked after each one and a
  // failure is tied to the case that caused it.
  for (const auto& c : cases) {
    write_file(package, c.bytes);
    auto s = updater::install_package(base::real_fs(), package, app);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.error().find(c.error_part), std::string::npos) << c.name << ": " << s.error();
    expect_old_install_intact();
    // symlink_status does not follow links, so a dangling link planted at the escape path would be
    // noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(escape))) << c.name;
  }
}

TEST_F(InstallFixture, LimitsBoundWhatAPackageMayUnpack) {
  // The 5000 equal letters compress to far less than 4096 bytes, so the first limit can only trip
  // on unpacked size. Three entries are one more than the second limit allows.
  put_package({file("Tamblor/a", std::string(5000, 'a')), file("Tamblor/b", "b"), file("Tamblor/c", "c")});
  auto s = updater::install_package(base::real_fs(), package, app, {.max_total_bytes = 4096});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("too large"), std::string::npos) << s.error();
  s = updater::install_package(base::real_fs(), package, app, {.max_entries = 2});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("too many entries"), std::string::npos) << s.error();
  expect_old_install_intact();
}

// Fail every file-system call of a good install in turn: each attempt either installs the
// new folder completely or leaves the old one exactly as it was.
TEST_F(InstallFixture, AFailureAtAnyStepLeavesTheOldFolder) {
  put_package(good_entries());
  // Wrapped without any planned failure, FaultyFs just records the calls. This run gives both the
  // number of calls to go through and the tree a complete install must produce.
  base::FaultyFs counting(base::real_fs());
  ASSERT_TRUE(updater::install_package(counting, package, app).ok());
  const auto new_snapshot = snapshot(app);
  const int calls = static_cast<int>(counting.calls().size());
  // Guards the loop below against passing because hardly any calls went through the seam.
  ASSERT_GT(calls, 20);

  int failed_installs = 0;
  for (int n = 1; n <= calls; ++n) {
    // An earlier round may have installed the new folder, so the old one is rebuilt each time. It
    // must match what SetUp writes, since old_snapshot was taken there.
    fs::remove_all(app);
    write_file(app / "tamblor", "old executable");
    write_file(app / "resources" / "old.txt", "only in the old version");
    fs::create_symlink("tamblor", app / "current");

    // A fresh wrapper restarts the call count, so n means the same step as in the counting run.
    base::FaultyFs faulty(base::real_fs());
    faulty.fail_nth_call(n, EIO);
    auto s = updater::install_package(faulty, package, app);
    // Calls are counted from 1 and the record is indexed from 0.
    const auto failed_op = faulty.calls()[static_cast<std::size_t>(n - 1)];
    if (s.ok()) {
      // Only the tidying after the swap, and closing the package after reading it, may fail
      // without failing the install.
      EXPECT_TRUE(failed_op.op == base::FsOp::fsync_dir || failed_op.op == base::FsOp::remove_all ||
                  failed_op.op == base::FsOp::list_dir ||
                  (failed_op.op == base::FsOp::close && failed_op.path == package))
          << "call " << n << " " << base::fs_op_name(failed_op.op);
      EXPECT_EQ(snapshot(app), new_snapshot) << "call " << n;
      // A failed clean-up may leave folders behind. They are removed so that the next round starts
      // from the same state and makes the same calls.
      for (const auto& name : names_in(tmp.path())) {
        if (name != "Tamblor" && name != "pkg") fs::remove_all(tmp.path() / name);
      }
      continue;
    }
    ++failed_installs;
    EXPECT_EQ(snapshot(app), old_snapshot) << "call " << n << " " << base::fs_op_name(failed_op.op);
    // When remove_all itself was made to fail, leftovers cannot be ruled out; after a failure of
    // another kind the clean-up must have worked.
    if (failed_op.op != base::FsOp::remove_all) {
      EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"Tamblor", "pkg"})) << "call " << n;
    }
    for (const auto& name : names_in(tmp.path())) {
      if (name != "Tamblor" && name != "pkg") fs::remove_all(tmp.path() / name);
    }
  }
  // Ensures that errors are reported: if failures were mostly swallowed, the loop would take the
  // success branch too often.
  EXPECT_GT(failed_installs, calls / 2);
}

TEST_F(InstallFixture, LackOfRightsAndAFailedRollBackAreSaidPlainly) {
  put_package(good_entries());
  {
    base::FaultyFs faulty(base::real_fs());
    // The first folder made is the one beside the installation, so the message has to name the
    // parent folder and not the application folder.
    faulty.fail_nth(base::FsOp::mkdir, 1, EACCES);
    auto s = updater::install_package(faulty, package, app);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("no permission to change " + tmp.path().string()), std::string::npos) << s.error();
    expect_old_install_intact();
  }
  {
    base::FaultyFs faulty(base::real_fs());
    // The renames run in this order: old folder aside, new folder in, and, if that fails, old
    // folder back. Failing the first leaves nothing to undo, and EPERM must read like EACCES
    // above.
    faulty.fail_nth(base::FsOp::rename, 1, EPERM);
    auto s = updater::install_package(faulty, package, app);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("no permission"), std::string::npos) << s.error();
    expect_old_install_intact();
  }
  {
    // The new folder cannot move in and the old one cannot move back: the error says where
    // the old one is, and it is whole there.
    base::FaultyFs faulty(base::real_fs());
    faulty.fail_nth(base::FsOp::rename, 2, EIO).fail_nth(base::FsOp::rename, 3, EIO);
    auto s = updater::install_package(faulty, package, app);
    ASSERT_FALSE(s.ok());
    auto at = s.error().find("could not be put back and is at ");
    ASSERT_NE(at, std::string::npos) << s.error();
    // Takes everything after the phrase as the path, so the path has to be the end of the message.
    fs::path aside = s.error().substr(at + std::string("could not be put back and is at ").size());
    EXPECT_EQ(snapshot(aside), old_snapshot);
  }
}

// Does without the fixture, because SetUp would create an installed folder.
TEST(Install, RefusesAMissingFolder) {
  TempDir tmp;
  write_file(tmp.path() / "p.tar.gz", make_package({file("Tamblor/a", "a")}));
  auto s = updater::install_package(base::real_fs(), tmp.path() / "p.tar.gz", tmp.path() / "absent");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("is not a folder"), std::string::npos) << s.error();
  // The package is still the only entry, so neither the absent folder nor a staging folder was
  // created.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"p.tar.gz"});
}

}  // namespace

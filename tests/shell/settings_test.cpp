/*
 * Checks the desktop settings from record to JSON text and from there to the file on disk. The
 * first tests compare the written text exactly and feed the reader good and bad input without
 * touching a file. The rest save through a file system that can be told to fail, then look at what
 * lies in the folder: the settings file, temporary files and the copy kept of an unreadable file.
 * Loading answers with the default record when the text cannot be read, whereas parsing and saving
 * report an error.
 */
#include "shell/desktop_settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "base/fs.h"
#include "base/temp_dir.h"

namespace {

using base_test::slurp;
using base_test::spit;
using desktop::DesktopSettings;
using desktop::MainWindowRect;

// Each field differs from its default, so one lost in writing or reading breaks the comparison.
// The quote and line break in the shortcut force escaping, and the rectangle mixes whole, negative
// and fractional numbers.
DesktopSettings full() {
  DesktopSettings s;
  s.tray_visible = false;
  s.app_offline = true;
  s.environment = desktop_environment::EnvironmentConfig{"local", "http://localhost:5173"};
  s.quick_add_shortcut = "CmdOrCtrl+Alt+\"K\"\n";
  s.tray_shortcut = "Alt+Shift+T";
  s.main_window = MainWindowRect{10, -20.5, 1280, 960};
  return s;
}

TEST(PreferencesFile, TextFormIsExact) {
  // Compared character by character: member order, two-space indent, `.0` on whole numbers and no
  // line break at the end are all part of the form. Note `localUrl` among names written with
  // underscores.
  EXPECT_EQ(full().to_json(),
            "{\n"
            "  \"tray_visible\": false,\n"
            "  \"app_offline\": true,\n"
            "  \"environment\": {\n"
            "    \"environment\": \"local\",\n"
            "    \"localUrl\": \"http://localhost:5173\"\n"
            "  },\n"
            "  \"quick_add_shortcut\": \"CmdOrCtrl+Alt+\\\"K\\\"\\n\",\n"
            "  \"tray_shortcut\": \"Alt+Shift+T\",\n"
            "  \"main_window\": {\n"
            "    \"x\": 10.0,\n"
            "    \"y\": -20.5,\n"
            "    \"width\": 1280.0,\n"
            "    \"height\": 960.0\n"
            "  }\n"
            "}");
  // Unset members are written as null, not left out.
  EXPECT_EQ(DesktopSettings{}.to_json(),
            "{\n  \"tray_visible\": true,\n  \"app_offline\": false,\n  \"environment\": null,\n"
            "  \"quick_add_shortcut\": null,\n  \"tray_shortcut\": null,\n  \"main_window\": null\n}");
  EXPECT_EQ(desktop::format_settings_number(0.1), "0.1");
  // Large numbers go over to exponent form, without a plus sign.
  EXPECT_EQ(desktop::format_settings_number(1e21), "1e21");
  auto back = DesktopSettings::parse(full().to_json());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, full());
}

// One bad member spoils the whole record; the good members beside it are not rescued.
TEST(PreferencesFile, StrictReaderFallsBackToTheWholeDefaultRecord) {
  DesktopSettings tray_hidden;
  tray_hidden.tray_visible = false;
  DesktopSettings ten;
  ten.main_window = MainWindowRect{10, 0, 800, 600};
  DesktopSettings shortcut;
  // The shortcut text comes back with its outer spaces and odd characters; the reader does not
  // trim it or check that it names a key.
  shortcut.quick_add_shortcut = "  weird \u2603 text ";
  struct Case {
    const char* text;
    std::optional<DesktopSettings> read;  // none: the default record (a failure)
  };
  // Members missing at the top take their defaults, but a rectangle or environment record must be
  // complete. Unknown members are skipped, yet their syntax still counts, as `[1,}` shows. A
  // member given twice is refused even when both values agree, and so is anything after the
  // closing brace. Whole numbers are accepted for the rectangle.
  const Case cases[] = {
      {R"({"tray_visible": false})", tray_hidden},
      {" \r\n\t{\"tray_visible\":false}\n ", tray_hidden},
      {R"({"tray_visible": false, "unknown": {"deep": [1, 2]}})", tray_hidden},
      {R"({"main_window": {"x": 10, "y": 0, "width": 800, "height": 600, "extra": "x"}})", ten},
      {R"({"quick_add_shortcut": "  weird ☃ text "})", shortcut},
      {R"({"tray_visible": null})", std::nullopt},
      {R"({"tray_visible": "false"})", std::nullopt},
      {R"({"tray_visible": false, "tray_visible": false})", std::nullopt},
      {R"({"tray_visible": false} x)", std::nullopt},
      {R"({"main_window": {"x": 1, "y": 2, "width": 3}})", std::nullopt},
      {R"({"main_window": {"x": 1, "y": 2, "width": 3, "height": null}})", std::nullopt},
      {R"({"main_window": {"x": 1, "x": 1, "y": 2, "width": 3, "height": 4}})", std::nullopt},
      {R"({"environment": {"environment": "local"}})", std::nullopt},
      {R"({"quick_add_shortcut": 5})", std::nullopt},
      {R"({"unknown": [1,})", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"\"text\"", std::nullopt},
      {"\xff{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = DesktopSettings::parse(c.text);
    if (c.read) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.read) << c.text;
    } else {
      EXPECT_FALSE(r.ok()) << c.text;
    }
  }
  // The environment record takes its array form too.
  auto env = DesktopSettings::parse(R"({"environment": ["local", "http://x"]})");
  ASSERT_TRUE(env.ok());
  // In the array form position decides: the environment's name first, then its address.
  EXPECT_EQ(env->environment->localUrl, "http://x");
}

class PreferencesWriter : public ::testing::Test {
 protected:
  base_test::TempDir dir;
  // The `conf` folder does not exist at the start, so a first save has to make it. Declared after
  // `dir`, whose path it is built from.
  std::filesystem::path file = dir / "conf" / "desktop-settings.json";
  // Passes calls on to the real file system except where a test has set a rule, so the results can
  // be checked on disk.
  base::FaultyFs fs{base::real_fs()};

  // Temporary files lie beside the settings file, so its folder is the one to search. The folder
  // must exist, as directory_iterator throws otherwise.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(file.parent_path()))
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(PreferencesWriter, CreatesTheFolderAndWritesTheWholeRecord) {
  ASSERT_TRUE(desktop::save_settings_to(fs, file, full(), 42).ok());
  EXPECT_EQ(slurp(file), full().to_json());
  EXPECT_EQ(desktop::load_settings_from(fs, file), full());
  EXPECT_TRUE(leftovers().empty());
  // The folder removed while running is made again.
  std::filesystem::remove_all(file.parent_path());
  ASSERT_TRUE(desktop::save_settings_to(fs, file, DesktopSettings{}, 42).ok());
  EXPECT_EQ(desktop::load_settings_from(fs, file), DesktopSettings{});
  // Without a path there is nowhere to save, which is reported as an error of its own.
  EXPECT_EQ(desktop::save_settings_to(fs, std::nullopt, full(), 42).error(), "无法定位配置目录");
}

TEST_F(PreferencesWriter, EachFailingStepLeavesThePreviousFileAndNoTemporaryFile) {
  // The earlier file holds the defaults, so any part of full() reaching it would show.
  ASSERT_TRUE(desktop::save_settings_to(fs, file, DesktopSettings{}, 42).ok());
  const std::string before = slurp(file);
  struct Case {
    base::FsOp op;
    std::string error;
  };
  // The four steps share one message prefix; the system's text for EIO follows it. Rename comes
  // last, so a failure there shows that even a fully written temporary file is cleared away.
  for (const Case& c : {Case{base::FsOp::open, "写入设置失败: Input/output error"},
                        Case{base::FsOp::write, "写入设置失败: Input/output error"},
                        Case{base::FsOp::fsync, "写入设置失败: Input/output error"},
                        Case{base::FsOp::rename, "写入设置失败: Input/output error"}}) {
    // Drops the rule of the previous round; the new one hits the first call of its operation in
    // this save.
    fs.clear_rules();
    fs.fail_nth(c.op, 1, EIO);
    auto st = desktop::save_settings_to(fs, file, full(), 42);
    ASSERT_FALSE(st.ok()) << base::fs_op_name(c.op);
    EXPECT_EQ(st.error(), c.error) << base::fs_op_name(c.op);
    EXPECT_EQ(slurp(file), before) << base::fs_op_name(c.op);
    EXPECT_TRUE(leftovers().empty()) << base::fs_op_name(c.op);
  }
  fs.clear_rules();
  // The folder is already there, so this also shows that each save runs the creation step, and
  // that its failure has its own prefix.
  fs.fail_nth(base::FsOp::create_directories, 1, ENOTDIR);
  EXPECT_EQ(desktop::save_settings_to(fs, file, full(), 42).error(), "创建配置目录失败: Not a directory");
}

TEST_F(PreferencesWriter, APlainFileInPlaceOfTheFolderFailsTheSave) {
  std::filesystem::create_directories(dir.path());
  spit(dir / "conf", "not a folder");
  auto st = desktop::save_settings_to(fs, file, full(), 42);
  ASSERT_FALSE(st.ok());
  // Just the prefix is compared, since the system's wording after it can differ.
  EXPECT_EQ(st.error().rfind("创建配置目录失败: ", 0), 0u) << st.error();
}

TEST_F(PreferencesWriter, ALeftoverWithTheNextTemporaryNameFailsOnceAndIsRemoved) {
  std::filesystem::create_directories(file.parent_path());
  // Reads the counter without advancing it, so this is the number the next save will use. The
  // temporary name joins it with the last argument of the save, here 7.
  const auto next = desktop::SAVE_SETTINGS_WRITE_ID.load();
  const auto leftover = file.parent_path() / ("desktop-settings.json.7." + std::to_string(next) + ".tmp");
  spit(leftover, "crashed");
  auto st = desktop::save_settings_to(fs, file, full(), 7);
  ASSERT_FALSE(st.ok());
  // The temporary file must be newly created: a file of that name is not overwritten, and the save
  // fails.
  EXPECT_EQ(st.error(), "写入设置失败: File exists");
  // The failed save still removes the file in its way, and the settings file has not been made.
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(desktop::save_settings_to(fs, file, full(), 7).ok());
  EXPECT_EQ(desktop::load_settings_from(fs, file), full());
}

TEST_F(PreferencesWriter, AnUnreadableFileIsKeptBesideTheNewOne) {
  std::filesystem::create_directories(file.parent_path());
  // Cut off after a comma. Its readable start hides the tray, so getting the defaults back shows
  // that nothing was taken from it.
  const std::string damaged = R"({"tray_visible": false, "quick_add_shortcut": "Alt+K",)";
  spit(file, damaged);
  EXPECT_EQ(desktop::load_settings_from(fs, file), DesktopSettings{});
  ::testing::internal::CaptureStderr();
  // It is the save that keeps the damaged text, just before the file would be replaced, and the
  // message on stderr names where it went.
  ASSERT_TRUE(desktop::save_settings_to(fs, file, DesktopSettings{}, 42).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The ending is added to the full file name, giving `desktop-settings.json.unreadable`.
  const auto kept = std::filesystem::path(file.string() + ".unreadable");
  EXPECT_EQ(slurp(kept), damaged);
  EXPECT_NE(err.find(kept.string()), std::string::npos) << err;
  // A readable file is replaced without a copy; the one copy stays as it was.
  ASSERT_TRUE(desktop::save_settings_to(fs, file, full(), 42).ok());
  EXPECT_EQ(slurp(kept), damaged);
  EXPECT_EQ(desktop::load_settings_from(fs, file), full());
}

// A file another program wrote, nested 60,000 deep under a known member: read as the
// defaults, at every start, without exhausting the stack; the next save keeps it aside.
TEST_F(PreferencesWriter, AFileNestedTooDeepReadsAsTheDefaults) {
  std::filesystem::create_directories(file.parent_path());
  std::string deep = R"({"tray_visible": false, "unknown": )";
  // Each round opens an object and an array, so the nesting is 120,000 levels. The text is
  // balanced and sits under a member the reader would otherwise skip, so depth is the one reason
  // to refuse it.
  for (int i = 0; i < 60000; ++i) deep += "{\"a\":[";
  for (int i = 0; i < 60000; ++i) deep += "]}";
  deep += "}";
  spit(file, deep);
  EXPECT_EQ(desktop::load_settings_from(fs, file), DesktopSettings{});
  ::testing::internal::CaptureStderr();
  // To decide whether to keep the old file, the save has to judge the same deep text again, so it
  // must cope with the depth as loading does.
  ASSERT_TRUE(desktop::save_settings_to(fs, file, full(), 42).ok());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(std::filesystem::path(file.string() + ".unreadable")), deep);
  EXPECT_EQ(desktop::load_settings_from(fs, file), full());
}

}  // namespace

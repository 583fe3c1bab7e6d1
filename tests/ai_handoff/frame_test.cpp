/*
 * Checks the ground rules shared by the hand-off commands: which hook names are accepted, which
 * pages may call, where the home folder comes from and how a private folder is created. Results
 * are checked together with their exact error texts, since those are what a caller receives. The
 * folder test works on real files in a TempDir, then wraps the file system in a FaultyFs to reach
 * a failure that real permissions would not produce reliably.
 */
#include "integrations/ai_handoff/frame.h"

#include <gtest/gtest.h>

#include "config/origins.h"
#include "test_support.h"

namespace ai_handoff {
namespace {

using testing::TempDir;

TEST(HandoffFrame, HookKindsKeepFirstAppearanceAndRefuseAnythingElse) {
  auto kinds = parse_hook_kinds({"codex", "claude", "codex"});
  ASSERT_TRUE(kinds.ok());
  EXPECT_EQ(*kinds, (std::vector<HookKind>{HookKind::codex, HookKind::claude}));

  // Names match exactly, so a capital letter or a leading space is enough for refusal, and one bad
  // name refuses the whole list. In the last case 1021 bytes of the name are kept and the ellipsis
  // takes 3 in UTF-8, which makes 1024.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"Claude"}, "不认识的 hook 种类：Claude"},
      {{" claude"}, "不认识的 hook 种类： claude"},
      {{"claude", "cursor"}, "不认识的 hook 种类：cursor"},
      {{}, "没有选择要连接的工具"},
      // A page's megabytes are quoted only up to the length of an error text it receives.
      {{"claude", std::string(5000, 'x')}, "不认识的 hook 种类：" + std::string(1021, 'x') + "\xE2\x80\xA6"},
  };
  for (const auto& [names, text] : refused) {
    auto r = parse_hook_kinds(names);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
  }
}

TEST(HandoffFrame, CallerCheckAdmitsOnlyInternalPages) {
  const std::string service = "https://" + std::string(config::SERVICE_HOSTS[0]);
  for (std::string url :
       {std::string(config::LOCAL_BUNDLE_ORIGIN) + "/settings", std::string(config::START_SCHEME) + "://localhost/",
        service + "/settings", std::string("http://localhost:5173/")}) {
    EXPECT_TRUE(ensure_internal_caller(url).ok()) << url;
  }
  // The first address is the service's own host, refused because it uses http; localhost above is
  // accepted over http.
  for (std::string url : {std::string("http://") + std::string(config::SERVICE_HOSTS[0]) + "/",
                          std::string("https://evil.example/"), std::string("not a url"), std::string("")}) {
    auto r = ensure_internal_caller(url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error(), "只有 Tamblor 自己的页面可以调用这个命令");
  }
  // The address may arrive as a failed Result; its error is then passed on behind a prefix, not
  // reported as a foreign page.
  auto unreadable = ensure_internal_caller(base::Result<std::string>(base::err("web view gone")));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "读不到调用页地址：web view gone");
}

TEST(HandoffFrame, HomeComesOnlyFromAnAbsoluteHomeVariable) {
  Environment env;
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("Users/me")}) {
    // Unset, empty and relative values all end in the same error.
    env.home = home;
    auto r = home_dir(env);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "找不到当前用户的主目录");
  }
  // The root folder is an absolute path and so a valid home.
  env.home = "/";
  auto root = home_dir(env);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(hook_script_path(*root), "/.tamblor/hooks/tamblor-hook.sh");
  EXPECT_EQ(config_path(*root, HookKind::codex), "/.codex/hooks.json");
  env.home = "/Users/me/";
  auto trailing = home_dir(env);
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(credentials_path(*trailing), "/Users/me/.tamblor/credentials.json");
  EXPECT_EQ(config_path(*trailing, HookKind::workbuddy), "/Users/me/.workbuddy/settings.json");
}

TEST(HandoffFrame, PrivateFolderGetsExactlyOwnerOnlyAccess) {
  TempDir dir;
  auto above = dir.path() / "above";
  auto target = above / "private";
  // New folders get modes that depend on the umask, so both are set explicitly to give the checks
  // a known start.
  std::filesystem::create_directories(target);
  ::chmod(above.c_str(), 0755);
  ::chmod(target.c_str(), 0755);
  // An existing folder is tightened from 0755 to 0700, while its parent keeps its mode.
  ASSERT_TRUE(ensure_private_dir(base::real_fs(), target).ok());
  EXPECT_EQ(testing::mode_of(target), 0700u);
  EXPECT_EQ(testing::mode_of(above), 0755u);

  auto fresh = dir.path() / "new" / "deeper";
  ASSERT_TRUE(ensure_private_dir(base::real_fs(), fresh).ok());
  EXPECT_EQ(testing::mode_of(fresh), 0700u);

  testing::write_file(dir.path() / "file", "x");
  auto blocked = ensure_private_dir(base::real_fs(), dir.path() / "file");
  ASSERT_FALSE(blocked.ok());
  // Only the start is compared, because the system's own error text follows it.
  EXPECT_EQ(blocked.error().rfind("创建 " + (dir.path() / "file").string() + " 失败：", 0), 0u) << blocked.error();

  base::FaultyFs faulty(base::real_fs());
  // Makes the first chmod fail with EPERM although the folder exists and belongs to the test.
  faulty.fail_nth(base::FsOp::chmod, 1, EPERM);
  auto chmod_failed = ensure_private_dir(faulty, target);
  ASSERT_FALSE(chmod_failed.ok());
  EXPECT_EQ(chmod_failed.error(), "设置 " + target.string() + " 权限失败：Operation not permitted");
}

}  // namespace
}  // namespace ai_handoff

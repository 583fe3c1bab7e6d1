/*
 * Runs the hand-off commands against a temporary home folder and checks their answers, exact error
 * texts and the files left on disk. Install writes a hook script, a JSON reader and the
 * credentials, then adds a hook entry to each chosen tool's configuration; uninstall takes the
 * entries out and, on request, the key and script. The environment's clock, child processes,
 * application lookup and link opener are replaced, while file work is real except where a test
 * injects a failing rename. The cases centre on the order of checks, on leaving other people's
 * settings alone and on undoing a batch that fails midway.
 */
#include "integrations/ai_handoff/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "config/origins.h"
#include "integrations/ai_handoff/codex_trust.h"
#include "integrations/ai_handoff/frame.h"
#include "integrations/ai_handoff/resources.h"
#include "integrations/ai_handoff/tool_links.h"
#include "test_support.h"

namespace ai_handoff {
namespace {

using testing::mode_of;
using testing::names_with_prefix;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

const std::string PAGE = std::string(config::LOCAL_BUNDLE_ORIGIN) + "/settings/ai";
const std::string FOREIGN = "https://evil.example/";
const std::string REFUSED = "只有 Tamblor 自己的页面可以调用这个命令";
const std::string OUR_CMD_CLAUDE_SUFFIX = "/.tamblor/hooks/tamblor-hook.sh claude";

// Each test gets its own home folder and an environment whose outside calls are recorded or
// refused. The lambdas capture the fixture, so the environment must not outlive it.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    env.home = home.path().string();
    // The clock stands still, so two backups of one file made in the same test bear the same time
    // and must still get different names.
    env.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1772600767)); };
    // Every child process fails to start, so no result depends on the tools installed on the
    // machine.
    env.run_child = [](const base::ChildRequest&) -> base::Result<base::ChildOutput> {
      return base::err("no tools here");
    };
    env.app_registered_for = [this](const Environment&, std::string_view url) {
      // Recorded before the answer is formed, so a test can check the order of the lookups and
      // also that none took place.
      probed.emplace_back(url);
      return registered.count(std::string(url)) > 0;
    };
    env.open_url = [this](std::string_view url) -> base::Status {
      // An attempt is recorded even when the opener is set to fail.
      opened.emplace_back(url);
      if (opener_error) return base::err(*opener_error);
      return {};
    };
  }

  // The parameters are ordered by how often the tests change them, unlike the command's own order
  // of id, name, key and base.
  Answer install(std::vector<std::string> hooks, std::string key = "key-1",
                 std::string base = "https://api.example.com", std::string name = "Desk", std::string id = "dev-1") {
    return ai_handoff_install(PAGE, env, hooks, id, name, key, base);
  }
  Answer uninstall(std::vector<std::string> hooks, bool remove_key) {
    return ai_handoff_uninstall(PAGE, env, hooks, remove_key);
  }

  fs::path H(const std::string& rel) const { return home.path() / rel; }
  // Looks beside the path as given. For a linked configuration the backup stands beside the link's
  // target, so those tests list that folder themselves.
  std::vector<std::string> backups(const std::string& rel) const {
    auto p = H(rel);
    return names_with_prefix(p.parent_path(), p.filename().string() + ".tamblor-backup-");
  }

  TempDir home;
  Environment env;
  std::set<std::string> registered;
  std::vector<std::string> probed;
  std::vector<std::string> opened;
  std::optional<std::string> opener_error;
};

TEST_F(Commands, ForeignPagesAreRefusedBeforeAnythingElse) {
  env.home.reset();  // the home check would fail too: the caller check comes first
  // The arguments are mostly ones the commands would refuse anyway, such as an empty tool list, so
  // getting the caller's refusal shows that this check runs first.
  const std::vector<std::function<Answer(const PageUrl&)>> commands = {
      [&](const PageUrl& p) { return ai_handoff_install(p, env, {}, "", "", "", ""); },
      [&](const PageUrl& p) { return ai_handoff_uninstall(p, env, {}, true); },
      [&](const PageUrl& p) { return ai_handoff_plan_install(p, env, {}); },
      [&](const PageUrl& p) { return ai_handoff_local_status(p, env); },
      [&](const PageUrl& p) { return ai_handoff_probe_apps(p, env); },
      [&](const PageUrl& p) { return ai_handoff_open(p, env, "codex://x"); },
      [&](const PageUrl& p) { return ai_handoff_machine_id(p, env); },
      [&](const PageUrl& p) { return ai_handoff_device_name(p, env); },
  };
  for (const auto& command : commands) {
    auto foreign = command(FOREIGN);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error(), REFUSED);
    // A page address that could not be read is refused as well, with its own text that carries the
    // cause, and is not treated as a local page.
    auto unreadable = command(base::Result<std::string>(base::err("no page")));
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error(), "读不到调用页地址：no page");
  }
  // Neither the application lookup nor the opener may be reached on behalf of a refused page.
  EXPECT_TRUE(probed.empty());
  EXPECT_TRUE(opened.empty());
}

TEST_F(Commands, PlanListsThePathsAsFormedWithoutLookingAtTheDisk) {
  env.home = "/Users/me";
  auto plan = ai_handoff_plan_install(PAGE, env, {"workbuddy", "claude", "workbuddy"});
  ASSERT_TRUE(plan.ok()) << plan.error();
  // The tools keep the order of the request and the repeated "workbuddy" is listed once. The
  // script and the credentials follow the configurations.
  EXPECT_EQ(plan->dump(), R"(["/Users/me/.workbuddy/settings.json","/Users/me/.claude/settings.json",)"
                          R"("/Users/me/.tamblor/hooks/tamblor-hook.sh","/Users/me/.tamblor/credentials.json"])");
  EXPECT_EQ(ai_handoff_plan_install(PAGE, env, {}).error(), "没有选择要连接的工具");
  // A relative home would make the paths depend on the working directory, so it is answered like a
  // missing one.
  env.home = "relative";
  EXPECT_EQ(ai_handoff_plan_install(PAGE, env, {"claude"}).error(), "找不到当前用户的主目录");
}

TEST_F(Commands, FirstInstallWritesEverythingWithExactModes) {
  // Under this mask a plain create would turn 0755 into 0700 and 0644 into 0600, so the modes
  // checked below hold only if they are set explicitly. The old mask returns before the first
  // assertion because the mask belongs to the whole process and a failed ASSERT leaves the test at
  // once.
  mode_t old_mask = ::umask(077);
  auto answer = install({"claude", "codex"});
  ::umask(old_mask);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());

  EXPECT_EQ(mode_of(H(".tamblor")), 0700u);
  EXPECT_EQ(mode_of(H(".tamblor/hooks")), 0700u);
  EXPECT_EQ(read_file(H(".tamblor/hooks/tamblor-hook.sh")), std::string(resources::HOOK_SCRIPT));
  EXPECT_EQ(mode_of(H(".tamblor/hooks/tamblor-hook.sh")), 0755u);
  EXPECT_EQ(read_file(H(".tamblor/hooks/tamblor-json-field")), std::string(resources::JSON_FIELD_READER));
  EXPECT_EQ(mode_of(H(".tamblor/hooks/tamblor-json-field")), 0755u);
  EXPECT_EQ(read_file(H(".tamblor/credentials.json")),
            "{\n  \"apiBase\": \"https://api.example.com\",\n  \"deviceId\": \"dev-1\",\n  \"deviceName\": \"Desk\",\n"
            "  \"deviceKey\": \"key-1\"\n}\n");
  EXPECT_EQ(mode_of(H(".tamblor/credentials.json")), 0600u);

  auto claude = read_file(H(".claude/settings.json"));
  ASSERT_TRUE(claude);
  EXPECT_NE(claude->find("\"command\": \"" + home.path().string() + OUR_CMD_CLAUDE_SUFFIX + "\""), std::string::npos);
  // Claude's entry is marked async, whereas the Codex file must not contain the word at all.
  EXPECT_NE(claude->find("\"async\": true"), std::string::npos);
  auto codex = read_file(H(".codex/hooks.json"));
  ASSERT_TRUE(codex);
  EXPECT_NE(codex->find("tamblor-hook.sh codex"), std::string::npos);
  EXPECT_EQ(codex->find("async"), std::string::npos);
  EXPECT_EQ(mode_of(H(".claude/settings.json")), 0644u);
  // A configuration that did not exist before has nothing to back up.
  EXPECT_TRUE(backups(".claude/settings.json").empty());
  // A tool that was not chosen gets no folder, and an install does not create a Codex config.toml.
  EXPECT_FALSE(fs::exists(H(".workbuddy")));
  EXPECT_FALSE(fs::exists(H(".codex/config.toml")));
}

TEST_F(Commands, SecondInstallLeavesConfigurationsButRewritesScriptAndCredentials) {
  ASSERT_TRUE(install({"claude"}).ok());
  auto before = read_file(H(".claude/settings.json"));
  // Both the content and the mode are wrong here, so the checks below show that a repeated install
  // repairs the two together.
  write_file(H(".tamblor/hooks/tamblor-hook.sh"), "stale", 0700);
  ASSERT_TRUE(install({"claude"}, "key-2").ok());
  // The hook is already present, so the configuration is not written again and no backup piles up.
  EXPECT_EQ(read_file(H(".claude/settings.json")), before);
  EXPECT_TRUE(backups(".claude/settings.json").empty());
  EXPECT_EQ(read_file(H(".tamblor/hooks/tamblor-hook.sh")), std::string(resources::HOOK_SCRIPT));
  EXPECT_EQ(mode_of(H(".tamblor/hooks/tamblor-hook.sh")), 0755u);
  // The credentials do change: a new key replaces the stored one even when no configuration needs
  // an edit.
  EXPECT_NE(read_file(H(".tamblor/credentials.json"))->find("key-2"), std::string::npos);
}

TEST_F(Commands, RefusedInstallsLeaveTheDiskAsItWas) {
  // The trailing comma makes this file invalid JSON. Claude comes first in the request, so the
  // absence of its folder afterwards shows that all configurations are read and checked before
  // anything is written.
  write_file(H(".codex/hooks.json"), "{\"a\": 1,}");
  auto broken = install({"claude", "codex"});
  ASSERT_FALSE(broken.ok());
  // rfind with position 0 tests for a prefix. The parser's own detail inside the brackets is left
  // open.
  EXPECT_EQ(broken.error().rfind(H(".codex/hooks.json").string() + "：不是合法的 JSON（", 0), 0u) << broken.error();
  EXPECT_NE(broken.error().find("），未做任何修改"), std::string::npos);
  EXPECT_FALSE(fs::exists(H(".claude")));
  EXPECT_FALSE(fs::exists(H(".tamblor")));

  fs::remove_all(H(".codex"));
  // A folder under the file's name exists but cannot be read as a file, so the answer is a read
  // error and not the treatment of a missing configuration.
  fs::create_directories(H(".codex/hooks.json"));
  auto unreadable = install({"codex"});
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "读取 " + H(".codex/hooks.json").string() + " 失败：Is a directory");

  // credentials are checked before any configuration is read
  auto bad_key = install({"codex"}, "bad key");
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error(), "连接密钥无效");
  // an api base the hook script would refuse never installs
  fs::remove_all(H(".codex"));
  auto plain_http = install({"codex"}, "key", "http://api.example.com");
  ASSERT_FALSE(plain_http.ok());
  EXPECT_EQ(plain_http.error(), "服务器地址无效");

  // An object stands where the list of entries belongs. The install refuses it instead of
  // replacing it, and the message names the member at fault.
  write_file(H(".claude/settings.json"), R"({"hooks":{"UserPromptSubmit":{}}})");
  auto shape = install({"claude"});
  ASSERT_FALSE(shape.ok());
  EXPECT_EQ(shape.error(),
            H(".claude/settings.json").string() + "：配置里的 hooks.UserPromptSubmit 不是数组，未做任何修改");
  EXPECT_FALSE(fs::exists(H(".tamblor")));
}

TEST_F(Commands, CredentialsNeverGoThroughALinkStandingAtTheirPath) {
  fs::create_directories(H(".tamblor"));
  write_file(H("elsewhere.json"), "untouched", 0644);
  // The credentials replace the link itself. Writing through it would put the key in
  // elsewhere.json, whose mode of 0644 lets other users read it. Tool configurations behave the
  // other way and are edited at the link's target.
  fs::create_symlink(H("elsewhere.json"), H(".tamblor/credentials.json"));
  ASSERT_TRUE(install({"claude"}).ok());
  EXPECT_FALSE(fs::is_symlink(H(".tamblor/credentials.json")));
  EXPECT_EQ(mode_of(H(".tamblor/credentials.json")), 0600u);
  EXPECT_EQ(read_file(H("elsewhere.json")), "untouched");
}

TEST_F(Commands, BlankKeyReusesTheStoredConnection) {
  // The trailing slash of the server address is dropped before it is stored.
  ASSERT_TRUE(install({"claude"}, "stored-key", "https://api.example.com/").ok());
  // A key of blanks counts as no key: the stored key and its server address are kept and the
  // address passed here is ignored. The device name is still updated, with its outer blanks
  // removed.
  ASSERT_TRUE(install({"claude"}, "  ", "https://other.example", "  New desk ").ok());
  EXPECT_EQ(
      read_file(H(".tamblor/credentials.json")),
      "{\n  \"apiBase\": \"https://api.example.com\",\n  \"deviceId\": \"dev-1\",\n  \"deviceName\": \"New desk\",\n"
      "  \"deviceKey\": \"stored-key\"\n}\n");
  // The stored key belongs to dev-1, so it is not reused for another device id.
  auto other_device = install({"claude"}, "", "https://api.example.com", "Desk", "dev-2");
  ASSERT_FALSE(other_device.ok());
  EXPECT_EQ(other_device.error(), "本机没有可用的 Tamblor 连接，请重新连接");
}

TEST_F(Commands, LinkedConfigurationIsEditedWhereItLives) {
  write_file(H("dotfiles/claude.json"), R"({"theme":"dark"})");
  fs::create_directories(H(".claude"));
  // A rename onto the link's own path would replace the link and cut it off from the dotfiles
  // folder, so the edit has to land on the target.
  fs::create_symlink(H("dotfiles/claude.json"), H(".claude/settings.json"));
  ASSERT_TRUE(install({"claude"}).ok());
  EXPECT_TRUE(fs::is_symlink(H(".claude/settings.json")));
  auto text = read_file(H("dotfiles/claude.json"));
  // The user's member stays ahead of the added one: the rewrite changes the layout but keeps the
  // order of the keys.
  EXPECT_EQ(text->rfind("{\n  \"theme\": \"dark\",\n  \"hooks\"", 0), 0u) << *text;
  EXPECT_NE(text->find(home.path().string() + OUR_CMD_CLAUDE_SUFFIX), std::string::npos);
  EXPECT_EQ(names_with_prefix(H("dotfiles"), "claude.json.tamblor-backup-").size(), 1u);
}

TEST_F(Commands, TwoToolsSharingOneFileGetOneDocument) {
  write_file(H("shared.json"), "{}");
  for (const char* rel : {".claude/settings.json", ".workbuddy/settings.json"}) {
    fs::create_directories(H(rel).parent_path());
    // Both tools' paths lead to the same file. Two separate edits would each start from the
    // original text, and the second would overwrite the first.
    fs::create_symlink(H("shared.json"), H(rel));
  }
  ASSERT_TRUE(install({"claude", "workbuddy"}).ok());
  auto text = read_file(H("shared.json"));
  EXPECT_NE(text->find("tamblor-hook.sh claude"), std::string::npos);
  // One backup shows that the shared file was written once for both tools.
  EXPECT_EQ(names_with_prefix(home.path(), "shared.json.tamblor-backup-").size(), 1u);
  ASSERT_TRUE(uninstall({"claude", "workbuddy"}, false).ok());
  // Once the last entry is gone, the hook containers that held it go too, which leaves an empty
  // object.
  EXPECT_EQ(read_file(H("shared.json")), "{}\n");
  EXPECT_EQ(names_with_prefix(home.path(), "shared.json.tamblor-backup-").size(), 2u);
}

TEST_F(Commands, FailedBatchRestoresTheFirstFileAndKeepsScriptAndCredentials) {
  write_file(H(".claude/settings.json"), R"({"keep":true})");
  // The wrapper passes calls to the real file system except for the rename chosen below.
  base::FaultyFs faulty(base::real_fs());
  env.fs = &faulty;
  // renames: the script, the reader, the credentials, then claude and codex
  faulty.fail_nth(base::FsOp::rename, 5, ENOSPC);
  auto answer = install({"claude", "codex"});
  ASSERT_FALSE(answer.ok());
  // The error names the configuration that failed, not the one that was put back.
  EXPECT_EQ(answer.error(), "写入 " + H(".codex/hooks.json").string() + " 失败：No space left on device");
  // The original text returns byte for byte, without the new layout. The backup made before the
  // edit stays behind after the restore.
  EXPECT_EQ(read_file(H(".claude/settings.json")), R"({"keep":true})");
  EXPECT_EQ(backups(".claude/settings.json").size(), 1u);
  EXPECT_FALSE(fs::exists(H(".codex/hooks.json")));
  // The script and the credentials are written before the configurations and are not part of what
  // is undone.
  EXPECT_TRUE(fs::exists(H(".tamblor/hooks/tamblor-hook.sh")));
  EXPECT_TRUE(fs::exists(H(".tamblor/credentials.json")));
}

TEST_F(Commands, UninstallTakesOutOurEntriesAndKeepsTheRest) {
  // The file holds a different event and another program's entry under the same event; both must
  // survive the round trip.
  write_file(
      H(".claude/settings.json"),
      R"({"a":1,"hooks":{"Stop":[{"hooks":[{"command":"x"}]}],"UserPromptSubmit":[{"hooks":[{"command":"other"}]}]}})");
  ASSERT_TRUE(install({"claude"}).ok());
  ASSERT_TRUE(uninstall({"claude"}, false).ok());
  // The values match the original, but the text is in the indented layout of the rewrite, not in
  // the compact form it started with.
  EXPECT_EQ(read_file(H(".claude/settings.json")),
            "{\n  \"a\": 1,\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
            "            \"command\": \"x\"\n          }\n        ]\n      }\n    ],\n    \"UserPromptSubmit\": [\n"
            "      {\n        \"hooks\": [\n          {\n            \"command\": \"other\"\n          }\n        ]\n"
            "      }\n    ]\n  }\n}\n");
  EXPECT_EQ(backups(".claude/settings.json").size(), 2u);  // one by install, one by uninstall
  EXPECT_TRUE(fs::exists(H(".tamblor/credentials.json")));
  EXPECT_TRUE(fs::exists(H(".tamblor/hooks/tamblor-hook.sh")));

  // nothing of ours left: no change, no backup; missing files are skipped
  ASSERT_TRUE(uninstall({"claude", "codex", "workbuddy"}, false).ok());
  EXPECT_EQ(backups(".claude/settings.json").size(), 2u);
  EXPECT_EQ(uninstall({}, true).error(), "没有选择要连接的工具");
  write_file(H(".codex/hooks.json"), "[]");
  // The request asks for the key's removal, but the refused configuration stops the command first,
  // so the credentials remain.
  EXPECT_EQ(uninstall({"codex"}, true).error(), H(".codex/hooks.json").string() + "：顶层不是 JSON 对象，未做任何修改");
  EXPECT_TRUE(fs::exists(H(".tamblor/credentials.json")));
}

TEST_F(Commands, RemovingTheKeyRemovesTheScriptOnlyWhenNoToolHoldsTheHook) {
  ASSERT_TRUE(install({"claude", "codex", "workbuddy"}).ok());
  // This file belongs to neither the hooks nor the credentials. It decides below whether the
  // .tamblor folder can go.
  write_file(H(".tamblor/last-report-claude.status"), "phase=received\n", 0600);

  // The key goes although WorkBuddy was not part of the request; the script stays while a
  // configuration still names it.
  ASSERT_TRUE(uninstall({"claude", "codex"}, true).ok());
  EXPECT_FALSE(fs::exists(H(".tamblor/credentials.json")));
  EXPECT_TRUE(fs::exists(H(".tamblor/hooks/tamblor-hook.sh")));  // WorkBuddy still runs it

  ASSERT_TRUE(uninstall({"workbuddy"}, true).ok());
  EXPECT_FALSE(fs::exists(H(".tamblor/hooks")));
  // Its folder therefore stays too, as it is removed only when empty.
  EXPECT_TRUE(fs::exists(H(".tamblor/last-report-claude.status")));

  fs::remove(H(".tamblor/last-report-claude.status"));
  // Nothing is installed any more, yet the call succeeds and clears away the folder that is now
  // empty.
  ASSERT_TRUE(uninstall({"claude"}, true).ok());
  EXPECT_FALSE(fs::exists(H(".tamblor")));
}

TEST_F(Commands, FailedUninstallBatchKeepsTheCredentials) {
  ASSERT_TRUE(install({"claude", "codex"}).ok());
  auto claude_before = read_file(H(".claude/settings.json"));
  base::FaultyFs faulty(base::real_fs());
  env.fs = &faulty;
  // The wrapper is created after the install, so its count starts with the uninstall: the first
  // rename is Claude's file and the second is the Codex one.
  faulty.fail_nth(base::FsOp::rename, 2, EIO);
  auto answer = uninstall({"claude", "codex"}, true);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "写入 " + H(".codex/hooks.json").string() + " 失败：Input/output error");
  // Claude's hook is back in place and needs the credentials to work, so they must outlive the
  // failed batch even though their removal was requested.
  EXPECT_EQ(read_file(H(".claude/settings.json")), claude_before);
  EXPECT_TRUE(fs::exists(H(".tamblor/credentials.json")));
}

TEST_F(Commands, CodexTrustSectionsFollowTheEntries) {
  const std::string ours = "\"" + home.path().string() + "/.tamblor/hooks/tamblor-hook.sh codex\"";
  // The three entries sit at (0,0), (0,1) and (0,2), with ours in the middle. Taking it out moves
  // B to (0,1).
  write_file(H(".codex/hooks.json"), R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"command":"A"},{"command":)" + ours +
                                         R"(},{"command":"B"}]}]}})");
  const std::string path = H(".codex/hooks.json").string();
  auto h = [&](int g, int i) { return codex_trust_header(path, g, i); };
  const std::string toml = "model = \"o\"\n\n" + h(0, 0) + "\ntrusted = \"A\"\n\n" + h(0, 1) +
                           "\ntrusted = \"ours\"\n\n" + h(0, 2) + "\ntrusted = \"B\"\n# end\n";
  write_file(H(".codex/config.toml"), toml);
  ASSERT_TRUE(uninstall({"codex"}, false).ok());
  // The section of our entry is dropped and B's header changes from (0,2) to (0,1) with its
  // content unchanged. Without the rename, B's trust would stay under a position that no longer
  // exists.
  EXPECT_EQ(read_file(H(".codex/config.toml")),
            "model = \"o\"\n\n" + h(0, 0) + "\ntrusted = \"A\"\n\n" + h(0, 1) + "\ntrusted = \"B\"\n# end\n");
  EXPECT_EQ(backups(".codex/config.toml").size(), 1u);
  EXPECT_EQ(read_file(H(".codex/hooks.json"))->find("tamblor-hook.sh"), std::string::npos);

  // a config.toml without a matching header is neither rewritten nor backed up
  ASSERT_TRUE(install({"codex"}).ok());
  write_file(H(".codex/config.toml"), "model = \"o\"\n");
  ASSERT_TRUE(uninstall({"codex"}, false).ok());
  EXPECT_EQ(read_file(H(".codex/config.toml")), "model = \"o\"\n");
  EXPECT_EQ(backups(".codex/config.toml").size(), 1u);
}

TEST_F(Commands, LocalStatusReportsStoredDeviceAndHookedTools) {
  // With no files at all the status is a success with null values, not an error.
  auto empty = ai_handoff_local_status(PAGE, env);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->dump(),
            R"({"deviceId":null,"deviceName":null,"hooks":{"claude":false,"codex":false,"workbuddy":false}})");

  // A device id that is not a string is reported as null without spoiling the name beside it. The
  // name is returned as stored, whereas an install trims it.
  write_file(H(".tamblor/credentials.json"), R"({"deviceId":7,"deviceName":"  spaced  "})");
  // The command points into another home folder, /x, and still counts, so the hook is recognised
  // by the end of its path and the tool name.
  write_file(H(".claude/settings.json"),
             R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"command":"/x/.tamblor/hooks/tamblor-hook.sh claude"}]}]}})");
  // A broken file and a folder in place of a file both read as "not hooked": one damaged
  // configuration must not hide the state of the others.
  write_file(H(".codex/hooks.json"), "{broken");
  fs::create_directories(H(".workbuddy/settings.json"));
  auto mixed = ai_handoff_local_status(PAGE, env);
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->dump(),
            R"({"deviceId":null,"deviceName":"  spaced  ","hooks":{"claude":true,"codex":false,"workbuddy":false}})");

  // A list, empty strings and invalid UTF-8 each give the same answer as having no stored device.
  for (const char* stored : {"[1]", R"({"deviceId":"","deviceName":""})", "\xFF"}) {
    write_file(H(".tamblor/credentials.json"), stored);
    auto r = ai_handoff_local_status(PAGE, env);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE((*r)["deviceId"].is_null()) << stored;
    EXPECT_TRUE((*r)["deviceName"].is_null()) << stored;
  }

  env.home.reset();
  EXPECT_EQ(ai_handoff_local_status(PAGE, env).error(), "找不到当前用户的主目录");
  // Probing looks at no files, so it works without a home folder.
  EXPECT_TRUE(ai_handoff_probe_apps(PAGE, env).ok());
}

TEST_F(Commands, ProbeAsksForEachSchemeInOrder) {
  registered = {"codex://", "claude-cli://"};
  auto probe = ai_handoff_probe_apps(PAGE, env);
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe->dump(), R"({"claudeApp":false,"claudeCli":true,"codex":true,"workbuddy":false})");
  EXPECT_EQ(probed, (std::vector<std::string>{"claude://", "claude-cli://", "codex://", "workbuddy://"}));
}

TEST_F(Commands, ToolLinksAreCheckedProbedAndOpenedUnchanged) {
  const std::string refused = "只能打开 Claude、Claude Code、Codex、WorkBuddy 的链接";
  // The list covers a scheme in capitals, ordinary blanks, a newline, the no-break space U+00A0
  // and the ideographic space U+3000, a missing "//", a web address, and a name that merely begins
  // like a known scheme.
  for (std::string link :
       {"CODEX://x", "Claude://x", " codex://x", "codex://a b", "codex://x\n", "codex://x\xC2\xA0",
        "codex://x\xE3\x80\x80", "codex:/x", "codex:x", "codex:", "https://claude.ai", "claude-clix://"}) {
    auto r = ai_handoff_open(PAGE, env, link);
    ASSERT_FALSE(r.ok()) << link;
    EXPECT_EQ(r.error(), refused) << link;
  }
  // A refused link does not even reach the application lookup.
  EXPECT_TRUE(probed.empty());

  const std::string cli_link = "claude-cli://open?q=%E4%BD%A0%20hi&x=1";
  auto missing = ai_handoff_open(PAGE, env, cli_link);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "没有找到可以打开 claude-cli:// 的应用");
  // The lookup gets the bare scheme, not the link with its query.
  EXPECT_EQ(probed, std::vector<std::string>{"claude-cli://"});

  registered = {"claude-cli://", "codex://"};
  ASSERT_TRUE(ai_handoff_open(PAGE, env, cli_link).ok());
  ASSERT_TRUE(ai_handoff_open(PAGE, env, "codex://").ok());
  // The percent escapes arrive undecoded, and the earlier attempt without a registered application
  // was not handed to the opener. A scheme with nothing after it is accepted.
  EXPECT_EQ(opened, (std::vector<std::string>{cli_link, "codex://"}));

  // The longest link the opener can hand on as one argument, and one byte more.
  const std::string longest = "codex://x?q=" + std::string(MAX_TOOL_LINK - 12, 'a');
  EXPECT_TRUE(ai_handoff_open(PAGE, env, longest).ok());
  auto too_long = ai_handoff_open(PAGE, env, longest + "a");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), refused);

  // The application is registered, so only the opener fails; its text is passed on behind the
  // scheme, without the full link.
  opener_error = "xdg-open: No such file or directory";
  auto failed = ai_handoff_open(PAGE, env, "codex://threads/1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "打开 codex:// 链接失败：xdg-open: No such file or directory");
}

}  // namespace
}  // namespace ai_handoff

/*
 * Checks how facts about the machine are drawn from files and from the output of system tools.
 * Where a tool is involved, a test can replace `run_child` in the Environment with a lambda that
 * records the request and plays back a prepared ChildOutput, so the calls themselves are compared
 * as well as the answer. One test keeps the default runner and starts real shells, to cover
 * trimming and the time limit. In the device-name and machine-id lookups an unusable source gives
 * way to the next one instead of ending the search.
 */
#include "integrations/ai_handoff/device_facts.h"

#include <gtest/gtest.h>

#include <map>

#include "config/origins.h"
#include "integrations/ai_handoff/commands.h"
#include "test_support.h"

namespace ai_handoff {
namespace {

using namespace std::chrono_literals;

// The frame tests show that `ensure_internal_caller` accepts pages of this origin.
const std::string PAGE = std::string(config::LOCAL_BUNDLE_ORIGIN) + "/";

// Leaves `end` at its default, which the tests rely on as a normal exit; a signal or a timeout has
// to be set afterwards.
base::ChildOutput exited(int status, std::string out, std::string err = "") {
  base::ChildOutput o;
  o.exit_status = status;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

TEST(DeviceFacts, IoregUuidLine) {
  // Each pair is a tool's whole output and the id expected from it. The key must be quoted and the
  // value must open with a quote, but a missing closing quote is tolerated. A value with a space
  // or an underscore, an empty one, or one of 65 characters is passed over.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"+-o Root  <class IOPlatformExpertDevice>\n    \"IOPlatformSerialNumber\" = \"C02X\"\n"
       "    \"IOPlatformUUID\" = \"8E3C6D2A-1B4F-4C1E-9A7B-2F1D0E5C3B9A\"\n",
       "8E3C6D2A-1B4F-4C1E-9A7B-2F1D0E5C3B9A"},
      {"\"IOPlatformUUID\" = \"ABC-123\" trailing text\r\n", "ABC-123"},
      {"\"IOPlatformUUID\"=\"unterminated-1", "unterminated-1"},
      // a first line with an unusable value gives way to a later one
      {"\"IOPlatformUUID\" = \"" + std::string(65, 'A') + "\"\n\"IOPlatformUUID\" = \"LATER-1\"\n", "LATER-1"},
      {"\"IOPlatformUUID\" = \"has space\"\n\"IOPlatformUUID\" = \"has_underscore\"\n", std::nullopt},
      {"\"IOPlatformUUID\" = ABC\n\"IOPlatformUUID\" no equals\n\"IOPlatformUUID\" = \"\"\n", std::nullopt},
      {"IOPlatformUUID = \"NOQUOTES-KEY\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(parse_ioreg_platform_uuid(output), expected) << output;
}

TEST(DeviceFacts, WhatAToolsOutputIsWorth) {
  EXPECT_EQ(usable_output(exited(0, "  my-host \n")), "my-host");
  // The three leading bytes are U+3000, the ideographic space, so trimming is not limited to ASCII
  // blanks.
  EXPECT_EQ(usable_output(exited(0, "\xE3\x80\x80名字\n")), "名字");
  EXPECT_EQ(usable_output(exited(1, "my-host\n")), std::nullopt);
  EXPECT_EQ(usable_output(exited(0, " \n\t")), std::nullopt);
  EXPECT_EQ(usable_output(exited(0, "", "only on stderr\n")), std::nullopt);
  // 0xFF cannot occur in UTF-8; such output is refused whole, not repaired.
  EXPECT_EQ(usable_output(exited(0, "bad\xFF")), std::nullopt);
  // Status and text are both good here and in the timeout case below, so `end` alone has to cause
  // the refusal.
  auto signalled = exited(0, "host");
  signalled.end = base::ChildOutput::End::Signaled;
  EXPECT_EQ(usable_output(signalled), std::nullopt);
  auto timed_out = exited(0, "host");
  timed_out.end = base::ChildOutput::End::TimedOut;
  EXPECT_EQ(usable_output(timed_out), std::nullopt);
}

TEST(DeviceFacts, DeviceNameChainFallsThroughToMac) {
  Environment env;
  std::map<std::string, base::ChildOutput> answers;
  std::vector<std::string> asked;
  // Joins program and arguments with spaces to form the key into `answers`. A command without an
  // entry fails like a tool that is not installed. Capturing by reference lets later changes to
  // `answers` take effect without building a new Environment.
  env.run_child = [&](const base::ChildRequest& r) -> base::Result<base::ChildOutput> {
    std::string call = r.program;
    for (const auto& a : r.args) call += " " + a;
    asked.push_back(call);
    EXPECT_EQ(r.time_limit, env.tool_time_limit);
    auto it = answers.find(call);
    if (it == answers.end()) return base::err("not found");
    return it->second;
  };
  // Good text with status 1 and blank text with status 0 are both unusable, so the third command
  // decides.
  answers["/usr/bin/hostnamectl --pretty"] = exited(1, "Pretty Name\n");
  answers["/usr/bin/hostnamectl --static"] = exited(0, "   \n");
  answers["/usr/bin/hostname"] = exited(0, "box-7\n");
  auto name = ai_handoff_device_name(PAGE, env);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "box-7");
  // Compared before the calls below append to `asked`; it pins the order of the tools.
  EXPECT_EQ(asked, (std::vector<std::string>{"/usr/bin/hostnamectl --pretty", "/usr/bin/hostnamectl --static",
                                             "/usr/bin/hostname"}));

  answers["/usr/bin/hostnamectl --pretty"] = exited(0, "Kitchen Laptop\n");
  EXPECT_EQ(*ai_handoff_device_name(PAGE, env), "Kitchen Laptop");
  // With no tool answering, the command still succeeds and gives its fixed last name.
  answers.clear();
  EXPECT_EQ(*ai_handoff_device_name(PAGE, env), "Mac");
}

TEST(DeviceFacts, RealToolsRunWithTheirTimeLimit) {
  Environment env;
  // A tool that answers is read whole, however long a loaded machine takes to start it.
  env.tool_time_limit = 30s;
  EXPECT_EQ(command_output(env, {"/bin/sh", {"-c", "printf ' a b \\n'"}}), "a b");
  env.tool_time_limit = 200ms;
  auto start = std::chrono::steady_clock::now();
  // The shell has normally printed "early" before the 200 ms are over, yet partial output of a
  // tool that ran out of time must not count as an answer.
  EXPECT_EQ(command_output(env, {"/bin/sh", {"-c", "echo early; sleep 30"}}), std::nullopt);
  // Five seconds allow for a slow machine while staying far below the 30-second sleep, so passing
  // shows the sleep was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(command_output(env, {"/nonexistent/tool", {}}), std::nullopt);
}

TEST(DeviceFacts, MachineIdFromTheMachinesOwnFile) {
  testing::TempDir dir;
  Environment env;
  // Tried in this order: the absent file and the one with unusable text are skipped, and the third
  // supplies the id.
  env.machine_id_files = {dir.path() / "missing", dir.path() / "bad", dir.path() / "machine-id"};
  testing::write_file(dir.path() / "bad", "not an id!\n");
  testing::write_file(dir.path() / "machine-id", "0123456789abcdef0123456789abcdef\n");
  auto id = ai_handoff_machine_id(PAGE, env);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "0123456789abcdef0123456789abcdef");
  env.machine_id_files = {dir.path() / "missing", dir.path() / "bad"};
  // Having no usable file is not an error: the result is ok and holds null.
  EXPECT_TRUE(ai_handoff_machine_id(PAGE, env)->is_null());
}

TEST(DeviceFacts, DesktopHandlerDatabaseProbe) {
  Environment env;
  std::vector<base::ChildRequest> asked;
  base::ChildOutput answer = exited(0, "claude.desktop\n");
  env.run_child = [&](const base::ChildRequest& r) -> base::Result<base::ChildOutput> {
    asked.push_back(r);
    return answer;
  };
  EXPECT_TRUE(xdg_app_registered_for(env, "claude-cli://"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].program, "/usr/bin/xdg-mime");
  EXPECT_EQ(asked[0].args, (std::vector<std::string>{"query", "default", "x-scheme-handler/claude-cli"}));
  answer = exited(0, "\n");
  EXPECT_FALSE(xdg_app_registered_for(env, "codex://"));
  answer = exited(4, "x.desktop\n");
  EXPECT_FALSE(xdg_app_registered_for(env, "codex://"));
  // Emptied so that the last check proves a text that is no URL is turned down before a process is
  // started.
  asked.clear();
  EXPECT_FALSE(xdg_app_registered_for(env, "not a url"));
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace ai_handoff

// The executables themselves: start-up failures end with status 101 and one line on
// stderr; a later launch hands over to the running instance and ends with status 0; the
// headless driver's protocol.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "process.h"

namespace app_test {
namespace {

namespace fs = std::filesystem;
using Json = base::json::Json;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tamblor-app-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Records a failure and returns null for a missing line or bad JSON. It uses EXPECT because
// gtest's ASSERT macros need a function returning void.
Json parse(const std::optional<std::string>& line) {
  EXPECT_TRUE(line.has_value());
  if (!line) return nullptr;
  auto j = base::json::parse(*line);
  EXPECT_TRUE(j.ok()) << *line;
  return j.ok() ? *j : Json(nullptr);
}

struct FailureCase {
  const char* step;
  const char* message;  // the whole line, or its start for the system's own error text
  bool exact;
};

// gtest calls this to name the parameter in its messages; otherwise it would print the struct's
// raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.step; }

class StartupFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartupFailures, EndWithStatus101AndOneLineOnStderr) {
  const FailureCase& c = GetParam();
  TempDir dir;
  // The configuration folder is moved into the temporary one, which keeps the probe away from the
  // user's own settings.
  Child probe({STARTUP_PROBE, c.step, dir.path.string()}, {"XDG_CONFIG_HOME=" + (dir.path / "config").string()});
  ASSERT_TRUE(probe.started());
  EXPECT_EQ(probe.wait(), 101);
  std::string err = probe.stderr_text();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\n');
  // If the first newline is also the last character, there is exactly one line.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line
  if (c.exact) {
    EXPECT_EQ(err, std::string(c.message) + "\n");
  } else {
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, StartupFailures,
    ::testing::Values(
        FailureCase{"thread", "unable to create thread with 8MiB stack: ", false},
        FailureCase{"context", "the generated configuration context failed during its creation: out of memory", true},
        FailureCase{"build", "error while running the application: ", false},
        FailureCase{"notifications", "failed to initialize notifications: no notification centre", true}),
    [](const auto& info) { return std::string(info.param.step); });

// The control for the failing cases: with no step broken, the same program and arguments end with
// 0, so the 101 comes from the injected failure.
TEST(Startup, TheProbeWithNothingFailingStartsAndExitsNormally) {
  TempDir dir;
  Child probe({STARTUP_PROBE, "none", dir.path.string()}, {"XDG_CONFIG_HOME=" + (dir.path / "config").string()});
  EXPECT_EQ(probe.wait(), 0);
}

// The parameterised "build" case compares just the start of the line; this one checks that the
// injected reason appears in it.
TEST(StartupFailure, AFailedBuildNamesTheFailure) {
  TempDir dir;
  Child probe({STARTUP_PROBE, "build", dir.path.string()}, {"XDG_CONFIG_HOME=" + (dir.path / "config").string()});
  EXPECT_EQ(probe.wait(), 101);
  EXPECT_NE(probe.stderr_text().find("a plug-in could not be set up"), std::string::npos);
}

class Driver : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    return {"XDG_CONFIG_HOME=" + (dir_.path / "config").string(), "XDG_CACHE_HOME=" + (dir_.path / "cache").string()};
  }
  std::unique_ptr<Child> start(std::vector<std::string> extra = {}) {
    // Children started by one test share this socket folder, which is how a second launch finds
    // the first.
    std::vector<std::string> argv = {TAMBLOR_HEADLESS, "--socket-dir", dir_.path.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv, env());
  }
  // Lines that arrive before the answer are dropped by `read_until`. The tests call this after a
  // close or focus command to see its effect.
  Json windows(Child& c) {
    c.write_line(R"({"type":"windows"})");
    return parse(c.read_until(R"("type":"windows")"));
  }
  // Returns a pointer into `w`, or null when no window has that label. `w` must outlive the
  // pointer: a temporary lasts to the end of the full expression, so a caller that keeps the
  // pointer has to keep the Json in a variable too.
  static const Json* window(const Json& w, const std::string& label) {
    for (const auto& x : w["windows"]) {
      if (x["label"] == label) return &x;
    }
    return nullptr;
  }
  // The children are locals of the test bodies, so they are gone before the fixture removes this
  // folder.
  TempDir dir_;
};

TEST_F(Driver, ALaterLaunchHandsOverAndExitsZero) {
  auto first = start();
  // The launches below are meant to meet a running instance, so the test waits until the first one
  // reports ready.
  ASSERT_TRUE(first->read_until(R"("type":"ready")").has_value());
  const std::string control = "offline-migration-control";

  // The first launch waits on the migration control window; the user closes it.
  ASSERT_NE(window(windows(*first), control), nullptr);
  first->write_line(R"({"type":"close","label":"offline-migration-control"})");
  ASSERT_EQ(window(windows(*first), control), nullptr);

  // A later launch at login (--background) hands over, ends with 0 and shows nothing.
  {
    auto later = start({"--background"});
    // Waiting for the later process to end first shows that it exits by itself; its arguments are
    // then read from the first one's output.
    EXPECT_EQ(later->wait(), 0);
    auto handled = parse(first->read_until("launch-handled"));
    EXPECT_EQ(handled["argv"].back(), "--background");
    EXPECT_EQ(window(windows(*first), control), nullptr);
  }

  // An ordinary later launch brings the start-up plan's window back.
  {
    // Differs from the flag in one capital letter, so it counts as an ordinary launch and the
    // window must come back.
    auto later = start({"--Background"});
    EXPECT_EQ(later->wait(), 0);
    parse(first->read_until("launch-handled"));
    // Kept in a variable because `c` points into it.
    auto w = windows(*first);
    const Json* c = window(w, control);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ((*c)["visible"], true);
    EXPECT_EQ((*c)["focused"], true);
  }

  // Once it is unfocused, another ordinary launch focuses it again.
  first->write_line(R"({"type":"focus","label":"offline-migration-control","focused":false})");
  EXPECT_EQ((*window(windows(*first), control))["focused"], false);
  {
    auto later = start();
    EXPECT_EQ(later->wait(), 0);
    parse(first->read_until("launch-handled"));
    EXPECT_EQ((*window(windows(*first), control))["focused"], true);
  }

  // End of input makes the driver finish by itself with status 0.
  first->close_input();
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(Driver, AnswersPageCallsAndEndsWithTheRequestedExitCode) {
  auto app = start();
  ASSERT_TRUE(app->read_until(R"("type":"ready")").has_value());

  // A line that is not JSON gets an error reply and the driver goes on; the calls below use the
  // same process.
  app->write_line("not json");
  EXPECT_EQ(parse(app->read_line())["type"], "error");

  app->write_line(R"({"type":"call","id":1,"label":"offline-migration-control","cmd":"desktop_migration_status"})");
  // The needle is a plain substring: `"id":1` would also match an id of 10, so the ids here stay
  // single digits.
  auto status = parse(app->read_until(R"("id":1)"));
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["value"]["message"], "正在准备本机入口…");
  EXPECT_EQ(status["value"]["canContinue"], true);

  // A task command answers later, from its task.
  app->write_line(
      R"({"type":"call","id":2,"label":"offline-migration-control","cmd":"desktop_login_commit","args":{"attemptId":1,"outcome":"committed"}})");
  EXPECT_EQ(parse(app->read_until(R"("id":2)"))["error"], "DESKTOP_CALLER_DENIED");

  // The name is looked up exactly as sent, and the error repeats it unchanged.
  app->write_line(R"({"type":"call","id":3,"label":"offline-migration-control","cmd":"desktop_http_Request"})");
  EXPECT_EQ(parse(app->read_until(R"("id":3)"))["error"], "Command desktop_http_Request not found");

  // A call with another invoke key never reaches the dispatcher (the framework refuses it).
  app->write_line(
      R"({"type":"call","id":4,"label":"offline-migration-control","cmd":"desktop_migration_status","key":"0123"})");
  auto refused = parse(app->read_until(R"("id":4)"));
  EXPECT_EQ(refused["ok"], false);
  // Distinguishes this refusal from a complaint about the arguments.
  EXPECT_EQ(refused["error"].get<std::string>().find("invalid args"), std::string::npos);
  EXPECT_EQ(refused["value"], nullptr);

  // Navigation of the control window stays on its own scheme.
  app->write_line(R"({"type":"navigate","label":"offline-migration-control","url":"https://example.com/"})");
  EXPECT_EQ(parse(app->read_until(R"("type":"navigation")"))["allowed"], false);

  app->write_line(R"({"type":"exit","code":3})");
  // The requested code is first announced on standard output and then becomes the process's exit
  // status.
  EXPECT_EQ(parse(app->read_until(R"("type":"exit")"))["code"], 3);
  EXPECT_EQ(app->wait(), 3);
}

}  // namespace
}  // namespace app_test

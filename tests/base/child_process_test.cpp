/*
 * Runs real programs, mostly small shell scripts, through base::run_child and
 * base::spawn_detached. The first waits for the child and returns its two output streams with the
 * way it ended: exit, signal or time limit. The second only starts a program and returns. Scripts
 * that sleep or write a lot show that the parent neither hangs nor waits past its limit.
 */
#include "base/child_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Reports a failed start as a test failure, then returns an empty output so that the calling test
// can go on without reading a missing result.
base::ChildOutput run(std::string program, std::vector<std::string> args, std::chrono::milliseconds limit = 5000ms) {
  base::ChildRequest request;
  request.program = std::move(program);
  request.args = std::move(args);
  request.time_limit = limit;
  auto result = base::run_child(request);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
  return result.ok() ? *result : base::ChildOutput{};
}

TEST(ChildProcess, ArgumentsReachTheProgramLiterallyAndStreamsAreApart) {
  // With sh -c the first argument after the script becomes $0, so "$@" starts at "a b". The final
  // empty argument still prints its own bar, which is why the expected text ends in two.
  auto out =
      run("/bin/sh", {"-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3", "sh", "a b", "$(id)", "; rm -rf /", ""});
  EXPECT_EQ(out.end, base::ChildOutput::End::Exited);
  EXPECT_EQ(out.exit_status, 3);
  EXPECT_FALSE(out.succeeded());
  EXPECT_EQ(out.out, "a b|$(id)|; rm -rf /||");
  EXPECT_EQ(out.err, "oops\n");
}

TEST(ChildProcess, StandardInputIsEmpty) {
  // Without arguments cat copies its standard input until the end, so it exits at once only if
  // that input is empty and closed.
  auto out = run("/bin/cat", {});
  EXPECT_TRUE(out.succeeded());
  EXPECT_EQ(out.out, "");
}

TEST(ChildProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Each stream far beyond a pipe's buffer: reading one stream only would hang.
  auto out =
      run("/bin/sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 400000 /dev/zero; head -c 300000 /dev/zero >&2"});
  EXPECT_TRUE(out.succeeded());
  EXPECT_EQ(out.out.size(), 400000u);
  EXPECT_EQ(out.err.size(), 600000u);
  EXPECT_FALSE(out.truncated);
}

TEST(ChildProcess, OutputBeyondTheCapIsDropped) {
  // The fields are, in order, program, arguments, time limit and output cap, here 100 bytes.
  // Reaching the cap sets truncated but does not count as a failure of the child.
  base::ChildRequest request{"/bin/sh", {"-c", "head -c 10000 /dev/zero"}, 5000ms, 100};
  auto out = base::run_child(request);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->succeeded());
  EXPECT_EQ(out->out.size(), 100u);
  EXPECT_TRUE(out->truncated);
}

TEST(ChildProcess, HangingChildIsEndedAtTheTimeLimit) {
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the pipe open: the whole group must go.
  auto out = run("/bin/sh", {"-c", "sleep 30 & sleep 30"}, 200ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.end, base::ChildOutput::End::TimedOut);
  EXPECT_FALSE(out.succeeded());
  // The bound is loose enough for a slow machine, yet far below the 30 seconds that waiting for
  // either sleep would take.
  EXPECT_LT(took, 5s);
}

TEST(ChildProcess, ChildThatClosesItsStreamsAndLingersIsEndedToo) {
  // The shell closes both streams and lives on, so the parent sees the end of the output at once.
  // That must not be taken for the end of the child, or the time limit would not apply.
  auto out = run("/bin/sh", {"-c", "exec >&- 2>&-; sleep 30"}, 200ms);
  EXPECT_EQ(out.end, base::ChildOutput::End::TimedOut);
}

TEST(ChildProcess, SignalledChildIsReportedAsSuch) {
  auto out = run("/bin/sh", {"-c", "kill -TERM $$"});
  EXPECT_EQ(out.end, base::ChildOutput::End::Signaled);
  EXPECT_EQ(out.signal, SIGTERM);
  EXPECT_FALSE(out.succeeded());
}

TEST(ChildProcess, ProgramsThatCannotStartFail) {
  // The bare name "sh" fails although a shell is installed, so no search through PATH takes place.
  // Both functions must report these failures to the caller.
  for (const char* program : {"sh", "./sh", "", "/nonexistent/program"}) {
    base::ChildRequest request;
    request.program = program;
    EXPECT_FALSE(base::run_child(request).ok()) << program;
    EXPECT_FALSE(base::spawn_detached(program, {}).ok()) << program;
  }
}

TEST(ChildProcess, DetachedProgramRunsWithoutBeingWaitedFor) {
  // A writable array is needed because mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/child_process_test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::string marker = std::string(dir_template) + "/ran";
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(base::spawn_detached("/bin/sh", {"-c", "touch \"$1\"; sleep 3", "sh", marker}).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);  // did not wait for the sleep
  struct stat st;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Nothing signals when the detached child has run, so the test polls for its marker file. The
  // deadline keeps a child that did not run from hanging the test.
  while (::stat(marker.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(::stat(marker.c_str(), &st), 0);
  ::unlink(marker.c_str());
  ::rmdir(dir_template);
}

}  // namespace

// Child processes started from an absolute path with an argument vector: never through a
// shell, so no argument is ever interpreted. A run waits with a time limit, reads both
// output streams at once (a child that fills one pipe cannot dead-lock us) and ends the
// child's whole process group when the limit passes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"

namespace base {

struct ChildRequest {
  std::string program;            // absolute path; a relative one is refused
  std::vector<std::string> args;  // argv[1..], in order
  std::chrono::milliseconds time_limit{5000};
  std::size_t max_output = 1 << 20;  // per stream; bytes beyond it are read and dropped
};

struct ChildOutput {
  enum class End { Exited, Signaled, TimedOut };
  End end = End::Exited;
  int exit_status = 0;  // when end == Exited
  int signal = 0;       // when end == Signaled (or the signal we sent on time-out)
  std::string out;
  std::string err;
  bool truncated = false;

  bool succeeded() const { return end == End::Exited && exit_status == 0; }
};

// Runs the program with standard input on the null device and waits for it, at most
// `time_limit`. Fails (with a description) only when the program cannot be started or
// waited for; a non-zero exit, a signal or a time-out is an output, not an error.
// Any thread; blocks the caller for at most about `time_limit`.
Result<ChildOutput> run_child(const ChildRequest& request);

// Starts the program detached (own session, standard streams on the null device) and
// returns once it has been started; nothing waits for it and no zombie is left behind.
// Fails when it cannot be started, e.g. the program does not exist.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace base

/*
 * Runs a program to its end while collecting its output, or starts one and lets it go. run_child
 * opens a pipe per output stream, spawns the child, polls both pipes until they close or the
 * deadline passes, then reaps the child and fills in the result. spawn_detached forks twice and
 * uses a pipe that closes on exec to learn whether the program started. Both refuse a path that
 * does not begin with '/', and both keep their pipe ends in Fd, which closes them on every return.
 */
#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace base {
namespace {

std::string describe(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// Owns one descriptor, with -1 for none, so reset() may come early and the destructor then does
// nothing. It cannot be copied: two owners would close the same number twice, the second time
// perhaps after it had gone to another file.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The pointers lead into `program` and `args`, so both must stay alive and unchanged until the
// exec. The null at the end is how exec finds the length.
std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Reaps the child, waiting again when a signal interrupts. On false, errno still tells the caller
// why.
bool wait_child(pid_t pid, int* status) {
  for (;;) {
    if (::waitpid(pid, status, 0) == pid) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

Result<ChildOutput> run_child(const ChildRequest& request) {
  if (request.program.empty() || request.program[0] != '/') {
    return err("not an absolute program path: " + request.program);
  }
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these ends out of programs that other threads start meanwhile; an
  // inherited write end would hold back end-of-file here.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return err(describe("pipe", errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return err(describe("pipe", errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 do not carry close-on-exec, so 1 and 2 survive the exec while the
  // original ends close.
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a time-out ends the grandchildren that hold our pipes too.
  posix_spawnattr_setpgroup(&attr, 0);
  // An ignored signal stays ignored across exec. Resetting SIGPIPE lets the child end in the usual
  // way when it writes to a closed pipe, whatever this process does with the signal.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The group and the signal set take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  auto argv = make_argv(request.program, request.args);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, so rc is what gets described.
  int rc = ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return err(describe(request.program.c_str(), rc));
  // Must come before the read loop: while this process holds the write ends, the pipes never reach
  // end-of-file.
  out_write.reset();
  err_write.reset();

  ChildOutput output;
  const auto deadline = std::chrono::steady_clock::now() + request.time_limit;
  bool timed_out = false;
  Fd* streams[2] = {&out_read, &err_read};
  std::string* sinks[2] = {&output.out, &output.err};
  char buffer[8192];
  while (out_read.fd >= 0 || err_read.fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // Rebuilt on every pass from the streams still open; `which` leads from a poll slot back to
    // its stream. Once standard output has closed, slot 0 is standard error and which[0] is 1.
    pollfd fds[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (streams[i]->fd >= 0) {
        fds[n] = {streams[i]->fd, POLLIN, 0};
        which[n++] = i;
      }
    }
    // `left` was rounded down to whole milliseconds; the extra one keeps poll from returning just
    // before the deadline. The cap keeps a long limit within an int.
    int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      timed_out = true;  // cannot watch the child any more: end it rather than hang
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      // A hang-up or an error also sets revents, so the read below still collects what is left in
      // the pipe and then sees the end.
      if (fds[k].revents == 0) continue;
      Fd& fd = *streams[which[k]];
      ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        fd.reset();
        continue;
      }
      std::string& sink = *sinks[which[k]];
      // With max_output 10 and 8 bytes kept, a read of 5 leaves room for 2: two are appended and
      // `truncated` is set. Reading goes on at room 0, or the child would block on a full pipe.
      std::size_t room = request.max_output > sink.size() ? request.max_output - sink.size() : 0;
      if (static_cast<std::size_t>(got) > room) output.truncated = true;
      sink.append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
  }

  int status = 0;
  // The child has not been reaped yet, so its pid, which is also its group's id, cannot have
  // passed to another process. Output read so far stays in the result.
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    if (!wait_child(pid, &status)) return err(describe("waitpid", errno));
    output.end = ChildOutput::End::TimedOut;
    output.signal = SIGKILL;
    return output;
  }
  // Both streams closed: the child is ending, but a child may close its streams and go on
  // running, so the wait keeps the deadline as well.
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return err(describe("waitpid", errno));
    // Tested after waitpid, so a child that has already ended is reported by its real status even
    // when the deadline has just passed.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      if (!wait_child(pid, &status)) return err(describe("waitpid", errno));
      output.end = ChildOutput::End::TimedOut;
      output.signal = SIGKILL;
      return output;
    }
    ::usleep(2000);
  }
  if (WIFEXITED(status)) {
    output.end = ChildOutput::End::Exited;
    output.exit_status = WEXITSTATUS(status);
  } else {
    output.end = ChildOutput::End::Signaled;
    output.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return output;
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty() || program[0] != '/') return err("not an absolute program path: " + program);
  // Carries an errno from the new process to this one. A successful exec closes the write end and
  // the reader gets zero bytes; a failed fork or exec writes its errno first.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return err(describe("pipe", errno));
  Fd report_read(report[0]), report_write(report[1]);
  // Built before the fork, because allocating memory is not allowed between fork and exec.
  auto argv = make_argv(program, args);

  // Double fork: the intermediate child exits at once, so the program is re-parented and
  // never becomes our zombie. Between fork and exec only async-signal-safe calls are made.
  pid_t middle = ::fork();
  if (middle < 0) return err(describe("fork", errno));
  if (middle == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int e = errno;
      (void)!::write(report_write.fd, &e, sizeof e);
      ::_exit(1);
    }
    // _exit, not exit: exit handlers and buffered stdio output belong to the parent process.
    if (grandchild > 0) ::_exit(0);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      // If a standard stream was closed in the parent, open may have returned 0, 1 or 2 itself,
      // and closing that would undo the redirection.
      if (null_fd > 2) ::close(null_fd);
    }
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &sa, nullptr);
    ::execve(program.c_str(), argv.data(), environ);
    int e = errno;
    (void)!::write(report_write.fd, &e, sizeof e);
    ::_exit(127);
  }
  // Without this the read below would wait forever on this process's own write end.
  report_write.reset();
  int status = 0;
  wait_child(middle, &status);
  int child_errno = 0;
  ssize_t got;
  do {
    // Blocks until the exec happens or a failure is reported, which is why a missing program is
    // known on return.
    got = ::read(report_read.fd, &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) return err(describe(program.c_str(), child_errno));
  return {};
}

}  // namespace base

// A child process with pipes on its standard streams, read line by line with deadlines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace app_test {

// Owns the process and the parent's three pipe ends. Output is read on demand, so a child that
// writes more than a pipe holds blocks until the test reads.
class Child {
 public:
  // Starts `argv` with `env` added to the environment.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int in[2], out[2], err[2];
    // On failure `pid_` stays -1, which is what `started()` reports.
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // The originals must go once they are duplicated: a child still holding `in[1]` would keep
      // its own standard input open and never see its end.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      // putenv keeps the pointer instead of copying; the strings live in the forked process's
      // memory until execv replaces it.
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      // `_exit` skips the exit handlers and stream buffers inherited from the test process.
      // `started()` is still true in this case; the failure shows as status 127.
      _exit(127);
    }
    // While the parent held the write ends, reading would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (in_ >= 0) close(in_);
    // Once a status is recorded the process has been reaped and its number may belong to another,
    // so it must not be signalled.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  void write_line(const std::string& line) {
    std::string text = line + "\n";
    (void)!::write(in_, text.data(), text.size());
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    // Prevents the destructor from closing the descriptor again.
    in_ = -1;
  }

  // The next line of standard output, or nothing when none comes before the deadline.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return read_line_from(out_, out_buf_, timeout);
  }
  // The first line of standard output that contains `needle`.
  std::optional<std::string> read_until(const std::string& needle,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // One deadline covers all skipped lines: with 20 seconds, a non-matching line after 15 leaves
    // 5 for the rest.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = read_line(left);
      if (!line) return std::nullopt;
      if (line->find(needle) != std::string::npos) return line;
    }
    return std::nullopt;
  }

  // Waits for the exit status (-1 on a signal or a timeout), then reads the rest of stderr.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The status is kept, so a repeated call returns at once without waiting on a reaped process.
    while (!status_) {
      int st = 0;
      // WNOHANG returns immediately, which lets the loop check its deadline between 2 ms sleeps.
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        status_ = -1;
        break;
      }
      usleep(2000);
    }
    return *status_;
  }
  std::string stderr_text() {
    std::string all;
    char buf[4096];
    // Non-blocking mode makes the read loop stop when the pipe is empty, even if some process
    // still holds the write end. What is read is consumed, so a second call returns just newer
    // text.
    int flags = fcntl(err_, F_GETFL);
    fcntl(err_, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  }

 private:
  static std::optional<std::string> read_line_from(int fd, std::string& buf, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is searched first because one read can bring several lines; "a\nb\n" gives "a"
      // now and "b" on the next call without polling.
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A negative timeout would make poll wait without limit, so an expired deadline has to end
      // here.
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      // At end of file an unfinished last line is not returned; it stays in the buffer.
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_;
  // Empty until the process has been reaped; both `wait` and the destructor depend on that.
  std::optional<int> status_;
};

}  // namespace app_test

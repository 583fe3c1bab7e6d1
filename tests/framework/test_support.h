// Small helpers shared by the framework tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/headless/control.h"

extern char** environ;

namespace fwtest {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fwtest-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline fw::Context context(std::string identifier = "com.tamblor.test") {
  fw::Context c;
  c.info = {"Tamblor", "0.6.1", std::move(identifier)};
  c.bundle_scheme = "tamblor";
  return c;
}

inline fw::WindowConfig window(std::string label, std::string url = "index.html") {
  fw::WindowConfig w;
  w.label = std::move(label);
  w.url = std::move(url);
  return w;
}

// Starts `argv` in `cwd` and waits for it to end within `timeout`; the exit status, or
// nullopt when it was killed for running too long or ended on a signal.
inline std::optional<int> run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                                      std::chrono::seconds timeout = std::chrono::seconds(20)) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  auto waiter = std::async(std::launch::async, [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  });
  if (waiter.wait_for(timeout) != std::future_status::ready) ::kill(pid, SIGKILL);
  int status = waiter.get();
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// Only waits that end early when things work: generous for a loaded machine under sanitizers.
constexpr auto kWait = std::chrono::seconds(30);
inline auto deadline() { return std::chrono::steady_clock::now() + kWait; }

// Pumps the application's loop until `done` holds (a backend's late reports arrive), or the
// deadline passes; false then.
inline bool settle(fw::App& app, const std::function<bool()>& done) { return app.loop().spin_until(done, deadline()); }

}  // namespace fwtest

// What the hand-off commands take from the world, gathered so that tests can point every
// piece at something of their own: the HOME variable, the file system, child processes,
// the desktop's URL-handler registry and opener, and the clock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_process.h"
#include "base/fs.h"
#include "base/result.h"

namespace ai_handoff {

struct ProgramCall {
  std::string program;  // absolute path
  std::vector<std::string> args;
};

struct Environment;

// The URL-handler probe through the desktop's handler database: asks
//   /usr/bin/xdg-mime query default x-scheme-handler/<scheme>
// (through env.run_child) and answers true when it names a handler. False for a text
// that is not a URL.
bool xdg_app_registered_for(const Environment& env, std::string_view url);

// The opener: starts /usr/bin/xdg-open with the URL as its only argument, detached.
base::Status xdg_open_url(std::string_view url);

struct Environment {
  // The HOME variable as raw bytes; absent when unset. Read once by system_environment.
  std::optional<std::string> home;
  base::FileSystem* fs = &base::real_fs();
  // Runs a child process (base::run_child unless a test scripts it).
  std::function<base::Result<base::ChildOutput>(const base::ChildRequest&)> run_child = base::run_child;
  // Whether an application is registered for the URL's scheme.
  std::function<bool(const Environment& env, std::string_view url)> app_registered_for = xdg_app_registered_for;
  // Hands a URL to the desktop's opener without naming an application; returns once the
  // opener has started. The error is the opener's own description.
  std::function<base::Status(std::string_view url)> open_url = xdg_open_url;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

  // Where this machine keeps its own id, tried in order.
  std::vector<std::filesystem::path> machine_id_files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  // The device-name chain: the first that answers wins.
  std::vector<ProgramCall> device_name_commands = {
      {"/usr/bin/hostnamectl", {"--pretty"}},
      {"/usr/bin/hostnamectl", {"--static"}},
      {"/usr/bin/hostname", {}},
  };
  // How long one system tool may run before it is ended.
  std::chrono::milliseconds tool_time_limit{3000};
};

// The process's environment: HOME, the real file system and processes, and the desktop's
// handler database (xdg-mime) and opener (xdg-open).
Environment system_environment();

}  // namespace ai_handoff

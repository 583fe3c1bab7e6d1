// The native command surface: the 79 command names that pages may call, how each runs and
// the parameters it takes, in decoding order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace core {

enum class Runs : std::uint8_t {
  main,                  // decoded and run in the call, on the main thread
  task,                  // decoded and run in a task of the asynchronous pool
  task_blocking_job,     // a task that waits for a job of the blocking pool
  task_main_thread_job,  // a task that posts its work to the main thread and waits for it
};

enum class ParamType : std::uint8_t {
  // supplied by the framework
  app,
  window,
  webview,
  shell_state,
  // read from the arguments object under the key
  string,
  u64,
  usize,
  u32,
  boolean,
  bytes,
  string_array,
  json,
  opt_string,
  opt_u64,
  http_request,
  upload_metadata,
  manifest_descriptor,
  calendar_params,
  input_event,
  input_kind,
  channel,
};

constexpr bool is_keyed(ParamType t) { return t > ParamType::shell_state; }

// The subsystem that owns a command's handler.
enum class Subsystem : std::uint8_t { shell, bridge, startup, attachments, apple, ai_handoff };

struct ParamSpec {
  ParamType type = ParamType::app;
  std::string_view key;
};

struct CommandSpec {
  std::string_view name;
  Runs runs = Runs::main;
  Subsystem owner = Subsystem::shell;
  std::array<ParamSpec, 7> params{};
  std::size_t param_count = 0;

  std::span<const ParamSpec> parameters() const { return {params.data(), param_count}; }
};

inline constexpr std::size_t COMMAND_COUNT = 79;
inline constexpr std::size_t SHORTEST_COMMAND = 14;
inline constexpr std::size_t LONGEST_COMMAND = 39;

// Every command, in the order of the owners' tables.
std::span<const CommandSpec> all_commands();

// The command with exactly this name (byte for byte), or nullptr. Compares only with the
// names of the same length and allocates nothing.
const CommandSpec* find_command(std::string_view name);

}  // namespace core

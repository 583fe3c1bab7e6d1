// The machine's id and name as the settings page sends them to the service, and the
// running of the system tools that tell them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_process.h"
#include "integrations/ai_handoff/environment.h"

namespace ai_handoff {

// What a finished tool's output is worth: its trimmed standard output when it exited
// with status 0 and wrote valid UTF-8 that is not all white space; nothing otherwise.
std::optional<std::string> usable_output(const base::ChildOutput& output);

// Runs the tool (absolute path, no shell, with the environment's time limit) and answers
// usable_output; nothing when it cannot be started or runs too long.
std::optional<std::string> command_output(const Environment& env, const ProgramCall& call);

// 1 to 64 ASCII letters, digits or "-".
bool is_machine_id(std::string_view value);

// The IOPlatformUUID value of `ioreg -rd1 -c IOPlatformExpertDevice` output.
std::optional<std::string> parse_ioreg_platform_uuid(std::string_view output);

// The id this machine keeps for itself (the first machine-id file that holds one).
std::optional<std::string> machine_id(const Environment& env);

// The first answer of the device-name chain, else "Mac".
std::string device_name(const Environment& env);

}  // namespace ai_handoff

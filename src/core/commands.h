// The native command surface as the core sees it: the command table of commands/table.h.
#pragma once

#include "commands/table.h"

namespace core {

using commands::all_commands;
using commands::COMMAND_COUNT;
using commands::CommandSpec;
using commands::find_command;
using commands::is_keyed;
using commands::LONGEST_COMMAND;
using commands::not_built_error;
using commands::ParamSpec;
using commands::ParamType;
using commands::Runs;
using commands::SHORTEST_COMMAND;
using commands::Subsystem;
using commands::subsystem_name;

}  // namespace core

/*
 * Looks up commands by name through an index built at compile time, and stops the build when the
 * table breaks its own rules. make_index sorts row numbers by name length; find_command uses the
 * length of the wanted name to pick a slice of that order and compares only there. The index is
 * constant data, so no call has to come before the first lookup.
 */
#include "commands/table.h"

#include <utility>

namespace commands {

namespace {

// Indexes of COMMANDS sorted by name length, and for each length the first of them.
struct LengthIndex {
  std::array<std::uint8_t, COMMAND_COUNT> order{};
  // first[len] is the number of names shorter than len. The slots run from 0 to LONGEST_COMMAND +
  // 1, so first[n + 1] exists even for the longest name.
  std::array<std::uint8_t, LONGEST_COMMAND + 2> first{};
};

constexpr LengthIndex make_index() {
  LengthIndex ix;
  for (std::size_t i = 0; i < COMMAND_COUNT; ++i) ix.order[i] = static_cast<std::uint8_t>(i);
  // Insertion sort: stable, and usable in a constant expression.
  for (std::size_t i = 1; i < COMMAND_COUNT; ++i) {
    // Only a strictly longer name is passed, so rows of equal length keep their table order.
    for (std::size_t j = i; j > 0 && COMMANDS[ix.order[j - 1]].name.size() > COMMANDS[ix.order[j]].name.size(); --j) {
      std::swap(ix.order[j - 1], ix.order[j]);
    }
  }
  std::size_t at = 0;
  for (std::size_t len = 0; len <= LONGEST_COMMAND + 1; ++len) {
    while (at < COMMAND_COUNT && COMMANDS[ix.order[at]].name.size() < len) ++at;
    ix.first[len] = static_cast<std::uint8_t>(at);
  }
  return ix;
}

constexpr LengthIndex INDEX = make_index();

constexpr bool lengths_in_gate() {
  for (const auto& c : COMMANDS) {
    if (c.name.size() < SHORTEST_COMMAND || c.name.size() > LONGEST_COMMAND) return false;
  }
  return true;
}
static_assert(lengths_in_gate());

constexpr bool names_unique() {
  for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
    // index_of returns the first match, so a repeated name gives a row before i.
    if (index_of(COMMANDS[i].name) != i) return false;
  }
  return true;
}
static_assert(names_unique());

// A row's count covers exactly its listed parameters: keyed kinds carry a key and the
// framework's kinds none, and nothing is listed past the count.
constexpr bool rows_well_formed() {
  for (const auto& c : COMMANDS) {
    if (c.param_count > MAX_PARAMS) return false;
    for (std::size_t i = 0; i < MAX_PARAMS; ++i) {
      const ParamSpec& p = c.params[i];
      if (i >= c.param_count) {
        if (p.type != ParamType::app || !p.key.empty()) return false;
      } else if (is_keyed(p.type) == p.key.empty()) {
        return false;
      }
    }
  }
  return true;
}
static_assert(rows_well_formed());

constexpr std::size_t count_runs(Runs runs) {
  std::size_t n = 0;
  for (const auto& c : COMMANDS) n += c.runs == runs ? 1 : 0;
  return n;
}
static_assert(count_runs(Runs::main) == 63);
static_assert(count_runs(Runs::task) + count_runs(Runs::task_blocking_job) + count_runs(Runs::task_main_thread_job) ==
              18);
// Of the 18 task rows, this leaves 13 that are plain Runs::task.
static_assert(count_runs(Runs::task_blocking_job) == 4 && count_runs(Runs::task_main_thread_job) == 1);

}  // namespace

std::span<const CommandSpec> all_commands() { return COMMANDS; }

const CommandSpec* find_command(std::string_view name) {
  const std::size_t n = name.size();
  if (n < SHORTEST_COMMAND || n > LONGEST_COMMAND) return nullptr;
  // Length 15 gives the slice from 1 to 2, which holds only ai_handoff_open; length 16 gives 2 to
  // 2, so nothing is compared.
  for (std::size_t i = INDEX.first[n]; i < INDEX.first[n + 1]; ++i) {
    const CommandSpec& c = COMMANDS[INDEX.order[i]];
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string_view subsystem_name(Subsystem owner) {
  switch (owner) {
    case Subsystem::shell: return "desktop shell";
    case Subsystem::bridge: return "native API and session bridge";
    case Subsystem::startup: return "start-up plan and offline migration";
    case Subsystem::attachments: return "attachment transfers";
    case Subsystem::apple: return "Apple integrations";
    case Subsystem::ai_handoff: return "AI tool hand-off";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

std::string not_built_error(Subsystem owner) { return "DESKTOP_NOT_BUILT: " + std::string(subsystem_name(owner)); }

}  // namespace commands

/*
 * Holds the fixed table of commands and finds an entry by name without comparing against the whole
 * table. At compile time the table's row numbers are sorted by name length into INDEX;
 * find_command turns away lengths outside the allowed range, then compares only names of exactly
 * the requested length. A static assertion ties that range to the table. Table and index are
 * constant data, so lookups need no lock and no set-up call.
 */
#include "core/commands.h"

#include <utility>

namespace core {

namespace {

using P = ParamType;

// Each row gives the name, how the command runs, its subsystem, its parameters in order and their
// number. App, window, webview and shell_state parameters have an empty key; the others carry the
// key they are known by. The number is written by hand, so change it together with the list:
// desktop_set_environment has app, window, "environment" and "localUrl", hence 4. A new row also
// needs COMMAND_COUNT raised, since more rows than the array holds do not compile. Lookup does not
// depend on the order of rows with distinct names, but all_commands exposes it.
constexpr std::array<CommandSpec, COMMAND_COUNT> COMMANDS = {{
    {"hide_quick_add", Runs::main, Subsystem::shell, {{{P::app, ""}, {P::opt_u64, "session"}}}, 2},
    {"get_tray_shortcut", Runs::main, Subsystem::shell, {{{P::shell_state, ""}}}, 1},
    {"set_tray_shortcut", Runs::main, Subsystem::shell, {{{P::app, ""}, {P::opt_string, "shortcut"}}}, 2},
    {"get_quick_add_shortcut", Runs::main, Subsystem::shell, {{{P::shell_state, ""}}}, 1},
    {"set_quick_add_shortcut", Runs::main, Subsystem::shell, {{{P::app, ""}, {P::opt_string, "shortcut"}}}, 2},
    {"get_quick_add_session", Runs::main, Subsystem::shell, {{{P::app, ""}}}, 1},
    {"desktop_settings_ready", Runs::main, Subsystem::shell, {{{P::app, ""}, {P::window, ""}}}, 2},
    {"desktop_get_preferences", Runs::main, Subsystem::shell, {{{P::app, ""}, {P::window, ""}}}, 2},
    {"desktop_set_tray_visible", Runs::main, Subsystem::shell, {{{P::app, ""}, {P::window, ""}, {P::boolean, "visible"}}}, 3},
    {"desktop_set_autostart", Runs::main, Subsystem::shell, {{{P::app, ""}, {P::window, ""}, {P::boolean, "enabled"}}}, 3},
    {"desktop_get_app_offline", Runs::main, Subsystem::shell, {{{P::app, ""}, {P::window, ""}}}, 2},
    {"desktop_set_app_offline", Runs::main, Subsystem::shell, {{{P::app, ""}, {P::window, ""}, {P::boolean, "enabled"}}}, 3},
    {"desktop_get_environment", Runs::main, Subsystem::shell, {{{P::app, ""}, {P::window, ""}}}, 2},
    {"desktop_set_environment", Runs::task, Subsystem::shell, {{{P::app, ""}, {P::window, ""}, {P::string, "environment"}, {P::string, "localUrl"}}}, 4},
    {"desktop_open_developer_settings", Runs::task, Subsystem::shell, {{{P::app, ""}, {P::window, ""}}}, 2},
    {"get_session_cookie_diagnostics", Runs::task, Subsystem::shell, {{{P::app, ""}}}, 1},
    {"desktop_record_boot", Runs::main, Subsystem::shell, {{{P::app, ""}, {P::window, ""}, {P::json, "event"}}}, 3},
    {"desktop_record_input_focus", Runs::main, Subsystem::shell, {{{P::app, ""}, {P::window, ""}, {P::input_event, "event"}, {P::input_kind, "inputKind"}}}, 4},
    {"desktop_send_notification", Runs::task_blocking_job, Subsystem::shell, {{{P::app, ""}, {P::window, ""}, {P::string, "id"}, {P::string, "title"}, {P::string, "body"}, {P::opt_string, "thingId"}}}, 6},
    {"desktop_notification_ready", Runs::main, Subsystem::shell, {{{P::app, ""}, {P::window, ""}}}, 2},
    {"desktop_notification_acknowledge", Runs::main, Subsystem::shell, {{{P::app, ""}, {P::window, ""}, {P::u64, "token"}}}, 3},
    {"desktop_open_notification_settings", Runs::main, Subsystem::shell, {{{P::app, ""}}}, 1},
    {"desktop_notification_permission", Runs::task_blocking_job, Subsystem::shell, {{}}, 0},
    {"desktop_request_notification_permission", Runs::task_blocking_job, Subsystem::shell, {{}}, 0},
    {"desktop_http_request", Runs::task, Subsystem::bridge, {{{P::app, ""}, {P::window, ""}, {P::http_request, "request"}}}, 3},
    {"desktop_http_cancel", Runs::main, Subsystem::bridge, {{{P::app, ""}, {P::window, ""}, {P::string, "requestId"}, {P::u64, "generation"}}}, 4},
    {"desktop_open_login", Runs::main, Subsystem::bridge, {{{P::app, ""}, {P::window, ""}}}, 2},
    {"desktop_login_context", Runs::main, Subsystem::bridge, {{{P::app, ""}, {P::window, ""}}}, 2},
    {"desktop_login_confirm", Runs::task, Subsystem::bridge, {{{P::app, ""}, {P::window, ""}}}, 2},
    {"desktop_login_pending", Runs::main, Subsystem::bridge, {{{P::app, ""}, {P::window, ""}}}, 2},
    {"desktop_login_lock", Runs::main, Subsystem::bridge, {{{P::app, ""}, {P::window, ""}, {P::u64, "attemptId"}}}, 3},
    {"desktop_login_commit", Runs::task, Subsystem::bridge, {{{P::app, ""}, {P::window, ""}, {P::u64, "attemptId"}, {P::string, "outcome"}}}, 4},
    {"desktop_login_cancel", Runs::task, Subsystem::bridge, {{{P::app, ""}, {P::window, ""}, {P::u64, "attemptId"}}}, 3},
    {"desktop_sync_subscribe", Runs::task, Subsystem::bridge, {{{P::app, ""}, {P::window, ""}, {P::u64, "generation"}, {P::string, "subscriptionId"}, {P::channel, "channel"}}}, 5},
    {"desktop_sync_unsubscribe", Runs::main, Subsystem::bridge, {{{P::app, ""}, {P::window, ""}, {P::u64, "generation"}, {P::string, "subscriptionId"}}}, 4},
    {"desktop_migration_begin", Runs::main, Subsystem::startup, {{{P::app, ""}, {P::window, ""}, {P::string, "ownerId"}, {P::json, "localSession"}}}, 4},
    {"desktop_migration_append", Runs::main, Subsystem::startup, {{{P::app, ""}, {P::window, ""}, {P::string, "runId"}, {P::u32, "fileId"}, {P::u64, "offset"}, {P::bytes, "bytes"}, {P::string, "sha256"}}}, 7},
    {"desktop_migration_append_manifest", Runs::main, Subsystem::startup, {{{P::app, ""}, {P::window, ""}, {P::string, "runId"}, {P::u64, "offset"}, {P::bytes, "bytes"}, {P::string, "sha256"}}}, 6},
    {"desktop_migration_stage", Runs::main, Subsystem::startup, {{{P::app, ""}, {P::window, ""}, {P::string, "runId"}, {P::manifest_descriptor, "descriptor"}}}, 4},
    {"desktop_migration_source_progress", Runs::main, Subsystem::startup, {{{P::app, ""}, {P::window, ""}, {P::boolean, "failed"}}}, 3},
    {"desktop_migration_source_restart", Runs::main, Subsystem::startup, {{{P::app, ""}, {P::window, ""}, {P::string, "runId"}}}, 3},
    {"desktop_migration_target_context", Runs::main, Subsystem::startup, {{{P::app, ""}, {P::window, ""}}}, 2},
    {"desktop_migration_read_manifest", Runs::main, Subsystem::startup, {{{P::app, ""}, {P::window, ""}, {P::string, "runId"}}}, 3},
    {"desktop_migration_read_manifest_chunk", Runs::main, Subsystem::startup, {{{P::app, ""}, {P::window, ""}, {P::string, "runId"}, {P::u64, "offset"}, {P::usize, "length"}}}, 5},
    {"desktop_migration_read_chunk", Runs::main, Subsystem::startup, {{{P::app, ""}, {P::window, ""}, {P::string, "runId"}, {P::u32, "fileId"}, {P::u64, "offset"}, {P::usize, "length"}}}, 6},
    {"desktop_migration_imported", Runs::main, Subsystem::startup, {{{P::app, ""}, {P::window, ""}, {P::string, "runId"}}}, 3},
    {"desktop_migration_verified", Runs::main, Subsystem::startup, {{{P::app, ""}, {P::window, ""}, {P::string, "runId"}}}, 3},
    {"desktop_migration_restart", Runs::main, Subsystem::startup, {{{P::app, ""}, {P::window, ""}, {P::string, "runId"}}}, 3},
    {"desktop_migration_status", Runs::main, Subsystem::startup, {{{P::app, ""}, {P::window, ""}}}, 2},
    {"desktop_migration_retry", Runs::main, Subsystem::startup, {{{P::app, ""}, {P::window, ""}}}, 2},
    {"desktop_migration_continue_legacy", Runs::main, Subsystem::startup, {{{P::app, ""}, {P::window, ""}}}, 2},
    {"desktop_offline_bootstrap_v1", Runs::main, Subsystem::startup, {{{P::app, ""}, {P::window, ""}}}, 2},
    {"desktop_identity_status", Runs::main, Subsystem::startup, {{{P::app, ""}, {P::window, ""}}}, 2},
    {"desktop_local_identity_flushed", Runs::main, Subsystem::startup, {{{P::app, ""}, {P::window, ""}, {P::u64, "epoch"}}}, 3},
    {"desktop_attachment_upload_begin", Runs::task, Subsystem::attachments, {{{P::app, ""}, {P::window, ""}, {P::u64, "generation"}, {P::string, "uploadId"}, {P::upload_metadata, "metadata"}}}, 5},
    {"desktop_attachment_upload_write", Runs::task, Subsystem::attachments, {{{P::app, ""}, {P::window, ""}, {P::u64, "generation"}, {P::string, "uploadId"}, {P::u64, "offset"}, {P::bytes, "bytes"}}}, 6},
    {"desktop_attachment_upload_finish", Runs::task, Subsystem::attachments, {{{P::app, ""}, {P::window, ""}, {P::u64, "generation"}, {P::string, "uploadId"}}}, 4},
    {"desktop_attachment_upload_cancel", Runs::main, Subsystem::attachments, {{{P::app, ""}, {P::window, ""}, {P::u64, "generation"}, {P::string, "uploadId"}}}, 4},
    {"desktop_attachment_begin", Runs::task, Subsystem::attachments, {{{P::app, ""}, {P::window, ""}, {P::u64, "generation"}, {P::string, "downloadId"}, {P::string, "storageKey"}}}, 5},
    {"desktop_attachment_read", Runs::task, Subsystem::attachments, {{{P::app, ""}, {P::window, ""}, {P::u64, "generation"}, {P::string, "downloadId"}}}, 4},
    {"desktop_attachment_cancel", Runs::main, Subsystem::attachments, {{{P::app, ""}, {P::window, ""}, {P::u64, "generation"}, {P::string, "downloadId"}}}, 4},
    {"desktop_local_attachment_begin", Runs::main, Subsystem::attachments, {{{P::app, ""}, {P::window, ""}, {P::u64, "generation"}, {P::string, "name"}, {P::u64, "size"}, {P::boolean, "download"}}}, 6},
    {"desktop_local_attachment_write", Runs::main, Subsystem::attachments, {{{P::app, ""}, {P::window, ""}, {P::u64, "generation"}, {P::string, "id"}, {P::u64, "offset"}, {P::bytes, "bytes"}}}, 6},
    {"desktop_local_attachment_finish", Runs::task_blocking_job, Subsystem::attachments, {{{P::app, ""}, {P::window, ""}, {P::u64, "generation"}, {P::string, "id"}}}, 4},
    {"desktop_local_attachment_cancel", Runs::main, Subsystem::attachments, {{{P::app, ""}, {P::window, ""}, {P::u64, "generation"}, {P::string, "id"}}}, 4},
    {"desktop_intents_ready", Runs::main, Subsystem::apple, {{{P::app, ""}, {P::window, ""}, {P::opt_string, "ownerId"}, {P::string, "sessionId"}}}, 4},
    {"desktop_intents_pull", Runs::main, Subsystem::apple, {{{P::app, ""}, {P::window, ""}, {P::opt_string, "ownerId"}, {P::string, "sessionId"}}}, 4},
    {"desktop_intents_validate", Runs::main, Subsystem::apple, {{{P::app, ""}, {P::window, ""}, {P::string, "requestId"}, {P::string, "ownerId"}, {P::string, "sessionId"}}}, 5},
    {"desktop_intents_resolve", Runs::main, Subsystem::apple, {{{P::app, ""}, {P::window, ""}, {P::string, "requestId"}, {P::string, "ownerId"}, {P::string, "sessionId"}, {P::json, "result"}}}, 6},
    {"desktop_intents_unready", Runs::main, Subsystem::apple, {{{P::app, ""}, {P::window, ""}, {P::string, "sessionId"}}}, 3},
    {"import_apple_calendar", Runs::task_main_thread_job, Subsystem::apple, {{{P::app, ""}, {P::calendar_params, "params"}}}, 2},
    {"ai_handoff_install", Runs::main, Subsystem::ai_handoff, {{{P::webview, ""}, {P::string_array, "hooks"}, {P::string, "deviceId"}, {P::string, "deviceName"}, {P::string, "deviceKey"}, {P::string, "apiBase"}}}, 6},
    {"ai_handoff_uninstall", Runs::main, Subsystem::ai_handoff, {{{P::webview, ""}, {P::string_array, "hooks"}, {P::boolean, "removeKey"}}}, 3},
    {"ai_handoff_plan_install", Runs::main, Subsystem::ai_handoff, {{{P::webview, ""}, {P::string_array, "hooks"}}}, 2},
    {"ai_handoff_local_status", Runs::main, Subsystem::ai_handoff, {{{P::webview, ""}}}, 1},
    {"ai_handoff_probe_apps", Runs::main, Subsystem::ai_handoff, {{{P::webview, ""}}}, 1},
    {"ai_handoff_machine_id", Runs::main, Subsystem::ai_handoff, {{{P::webview, ""}}}, 1},
    {"ai_handoff_device_name", Runs::main, Subsystem::ai_handoff, {{{P::webview, ""}}}, 1},
    {"ai_handoff_open", Runs::main, Subsystem::ai_handoff, {{{P::app, ""}, {P::webview, ""}, {P::string, "url"}}}, 3},
}};

// Indexes of COMMANDS sorted by name length, and for each length the first of them.
struct LengthIndex {
  // Row numbers of COMMANDS, shortest name first, with rows of equal length in table order. One
  // byte per entry limits the table to 255 rows, because `first` also has to hold COMMAND_COUNT
  // itself as an end position.
  std::array<std::uint8_t, COMMAND_COUNT> order{};
  // first[n] is the position in `order` of the first name with at least n characters, so names of
  // length n fill the positions from first[n] up to, but not including, first[n + 1]. The valid
  // subscripts are 0 to LONGEST_COMMAND + 1; the last one gives the longest names an end.
  std::array<std::uint8_t, LONGEST_COMMAND + 2> first{};
};

// Works in two passes: it sorts row numbers instead of rows, so COMMANDS keeps its written order,
// then walks the sorted numbers once to note where each length begins.
constexpr LengthIndex make_index() {
  LengthIndex ix;
  // Before sorting, position i stands for row i; the sort only swaps entries, so each row stays in
  // the index exactly once.
  for (std::size_t i = 0; i < COMMAND_COUNT; ++i) ix.order[i] = static_cast<std::uint8_t>(i);
  // Insertion sort: stable, and usable in a constant expression.
  for (std::size_t i = 1; i < COMMAND_COUNT; ++i) {
    // The strict comparison stops at an equal length, which is what makes the sort stable.
    // desktop_open_login, desktop_login_lock and ai_handoff_install all have 18 characters and
    // keep that sequence.
    for (std::size_t j = i; j > 0 && COMMANDS[ix.order[j - 1]].name.size() > COMMANDS[ix.order[j]].name.size(); --j) {
      std::swap(ix.order[j - 1], ix.order[j]);
    }
  }
  // Carried over from one length to the next and never reset: the names are sorted by now, so the
  // start of a longer length can't lie before that of a shorter one.
  std::size_t at = 0;
  // Runs one step past LONGEST_COMMAND. By then `at` has passed every name and equals
  // COMMAND_COUNT, the end of the last group.
  for (std::size_t len = 0; len <= LONGEST_COMMAND + 1; ++len) {
    while (at < COMMAND_COUNT && COMMANDS[ix.order[at]].name.size() < len) ++at;
    // The table has one name of 14 characters, one of 15, none of 16 and two of 17, so first[14]
    // to first[18] become 0, 1, 2, 2 and 4. Equal neighbours mean that no name has that length.
    ix.first[len] = static_cast<std::uint8_t>(at);
  }
  return ix;
}

// Computed by the compiler, so it is ready before any dynamic initialization runs, and a subscript
// out of range in make_index would stop the build.
constexpr LengthIndex INDEX = make_index();

// Checks that the range find_command accepts covers each row's name. A name outside it would be in
// the table and yet never be found.
constexpr bool lengths_in_gate() {
  for (const auto& c : COMMANDS) {
    // Both bounds are inclusive, matching the test in find_command. If SHORTEST_COMMAND is above
    // zero, this also catches a COMMAND_COUNT larger than the number of rows, since the rows left
    // over have empty names.
    if (c.name.size() < SHORTEST_COMMAND || c.name.size() > LONGEST_COMMAND) return false;
  }
  return true;
}
// Adding a name shorter or longer than the current bounds fails here until the constants are
// adjusted.
static_assert(lengths_in_gate());

}  // namespace

// The span views the static table itself, in written order and not in the sorted order of INDEX,
// and stays valid for the whole run.
std::span<const CommandSpec> all_commands() { return COMMANDS; }

// Returns a pointer into the static table, which the caller must not free, or null for an unknown
// name. The match is exact, including case.
const CommandSpec* find_command(std::string_view name) {
  const std::size_t n = name.size();
  // Has to come before the index is read: it keeps both n and n + 1 within `first`, however long
  // the given name is.
  if (n < SHORTEST_COMMAND || n > LONGEST_COMMAND) return nullptr;
  // Visits only the names of length n. For "hide_quick_add" n is 14 and the range is 0 to 1, a
  // single comparison; for a name of 16 characters it is 2 to 2, so the loop body doesn't run.
  for (std::size_t i = INDEX.first[n]; i < INDEX.first[n + 1]; ++i) {
    const CommandSpec& c = COMMANDS[INDEX.order[i]];
    // If two rows had the same name, the earlier one would be returned, as the sort keeps table
    // order within a length.
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace core

// The native command surface: the 81 command names that pages may call, how each runs, the
// subsystem that owns it and the parameters it takes, in decoding order. This table is the one
// place a command is described; the registry binds each row to its handler and checks at
// compile time that the handler takes what the row says.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace commands {

// Says on which thread a command is decoded and where its work is done. The static assertions in
// table.cpp pin how many rows use each kind, so moving a command from one kind to another, or
// adding one, does not compile until those numbers are changed too.
enum class Runs : std::uint8_t {
  // The call does not return before the handler has, so a slow handler of this kind holds up the
  // main thread for as long as it runs.
  main,                  // decoded and run in the call, on the main thread
  task,                  // decoded and run in a task of the asynchronous pool
  // The job does the blocking work while the task waits for its result. Four rows use this: the
  // three that send a notification or ask about its permission, and
  // desktop_local_attachment_finish.
  task_blocking_job,     // a task that waits for a job of the blocking pool
  // The wait takes place in the task and not on the main thread, which stays free to run the
  // posted work. import_apple_calendar is the one row of this kind.
  task_main_thread_job,  // a task that posts its work to the main thread and waits for it
};

// The order of the enumerators matters: is_keyed compares their positions, so a kind supplied by
// the framework must stand at or before shell_state and a kind read from the arguments after it.
// app comes first and has the value 0, which is also the type of an unused parameter slot.
enum class ParamType : std::uint8_t {
  // supplied by the framework
  app,
  window,
  // Taken by the ai_handoff rows in place of a window. ai_handoff_open is the one that asks for
  // app as well.
  webview,
  shell_state,
  // read from the arguments object under the key
  string,
  u64,
  // Kept apart from u64 because its width follows the platform. The two migration read commands
  // that return a chunk take their length as this kind, while their offset is a u64.
  usize,
  u32,
  boolean,
  bytes,
  string_array,
  json,
  // The optional kinds are separate enumerators, so whether a value may be left out belongs to the
  // row and not to the key: ownerId is an opt_string in desktop_intents_ready and a plain string
  // in desktop_intents_validate.
  opt_string,
  opt_u64,
  http_request,
  upload_metadata,
  // Shares the key "bytes" with rows of the bytes kind but is a kind of its own, so the key alone
  // does not tell how an argument is decoded; the type and the key have to be read together.
  upload_chunk,
  manifest_descriptor,
  calendar_params,
  input_event,
  input_kind,
  channel,
};

// Relies on shell_state being the last kind that the framework supplies. For example, webview has
// position 2 and shell_state 3, so webview is not keyed, while string at position 4 is.
// rows_well_formed uses the answer to demand a key for keyed kinds and to forbid one for the
// others.
constexpr bool is_keyed(ParamType t) { return t > ParamType::shell_state; }

// The subsystem that owns a command's handler.
enum class Subsystem : std::uint8_t { shell, bridge, startup, attachments, apple, ai_handoff };

// One parameter of a command. A default-made value is an app parameter with an empty key, and that
// is also what fills the slots a row leaves out.
struct ParamSpec {
  ParamType type = ParamType::app;
  // The name of the argument in the arguments object, case included, as in "ownerId". Empty for
  // the kinds that the framework supplies. It is a view, so the text must outlive the row; the
  // string literals in the table do.
  std::string_view key;
};

// Sets the size of the parameter array in every row. desktop_migration_append fills all seven
// slots: app, window, runId, fileId, offset, bytes and sha256. A command with an eighth parameter
// needs a larger value here, or its row has too many initializers and does not compile.
inline constexpr std::size_t MAX_PARAMS = 7;

// An aggregate that the table fills by position, so the order of these fields is the order of the
// values in each row; moving a field means rewriting the rows. In a row, the outer two pairs of
// braces around the parameters belong to std::array and its inner array, and the third pair opens
// the first ParamSpec.
struct CommandSpec {
  // Compared byte for byte and never folded to one case. It must be unique, and its length must
  // lie between SHORTEST_COMMAND and LONGEST_COMMAND; table.cpp checks both at compile time.
  std::string_view name;
  Runs runs = Runs::main;
  Subsystem owner = Subsystem::shell;
  // Listed from the front without gaps, with unused slots at the end. The position in this array
  // is the decoding order, so swapping two entries changes the row's meaning even if the set of
  // keys stays the same.
  std::array<ParamSpec, MAX_PARAMS> params{};
  // Written by hand because the array cannot show where the list ends.
  // desktop_notification_permission and get_quick_add_session hold seven identical slots, each app
  // with an empty key; only the counts 0 and 1 tell that the first takes nothing and the second
  // takes app.
  std::size_t param_count = 0;

  // The used part of params, empty when the count is 0. The span points into this object, so it is
  // valid only as long as the row lives: fine for a row of COMMANDS, but not for a temporary copy.
  // The count must not exceed MAX_PARAMS, or the span would run past the array.
  constexpr std::span<const ParamSpec> parameters() const { return {params.data(), param_count}; }
};

// Adding or removing a row means changing this number as well. With too many rows the array does
// not compile; with too few, the last elements get empty names, whose length 0 is below
// SHORTEST_COMMAND and fails the length check. It must also fit the 8-bit row numbers of the
// length index.
inline constexpr std::size_t COMMAND_COUNT = 81;
// The length of hide_quick_add: 4 + 1 + 5 + 1 + 3 = 14. find_command turns away shorter names
// before it touches the index, so a new command with a shorter name needs this lowered.
inline constexpr std::size_t SHORTEST_COMMAND = 14;
// The length of desktop_request_notification_permission: 7 + 1 + 7 + 1 + 12 + 1 + 10 = 39. It also
// sizes the length index, which has 41 slots, and it is the upper bound that keeps find_command
// inside them.
inline constexpr std::size_t LONGEST_COMMAND = 39;

namespace table_rows {

using P = ParamType;

// Every command, in the order of the owners' tables.
// One row a command reads best as one line.
// clang-format off
inline constexpr std::array<CommandSpec, COMMAND_COUNT> COMMANDS = {{
    {"hide_quick_add", Runs::main, Subsystem::shell, {{{P::app, ""}, {P::opt_u64, "session"}}}, 2},
    {"get_tray_shortcut", Runs::main, Subsystem::shell, {{{P::shell_state, ""}}}, 1},
    {"set_tray_shortcut", Runs::main, Subsystem::shell, {{{P::app, ""}, {P::opt_string, "shortcut"}}}, 2},
    {"get_quick_add_shortcut", Runs::main, Subsystem::shell, {{{P::shell_state, ""}}}, 1},
    {"set_quick_add_shortcut", Runs::main, Subsystem::shell, {{{P::app, ""}, {P::opt_string, "shortcut"}}}, 2},
    {"get_quick_add_session", Runs::main, Subsystem::shell, {{{P::app, ""}}}, 1},
    {"set_quick_add_draft", Runs::main, Subsystem::shell, {{{P::app, ""}, {P::window, ""}, {P::opt_string, "ownerId"}, {P::string, "draft"}}}, 4},
    {"get_quick_add_draft", Runs::main, Subsystem::shell, {{{P::app, ""}, {P::window, ""}}}, 2},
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
    {"desktop_attachment_upload_write", Runs::task, Subsystem::attachments, {{{P::app, ""}, {P::window, ""}, {P::u64, "generation"}, {P::string, "uploadId"}, {P::u64, "offset"}, {P::upload_chunk, "bytes"}}}, 6},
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
    {"import_apple_calendar", Runs::task_main_thread_job, Subsystem::apple, {{{P::app, ""}, {P::window, ""}, {P::calendar_params, "params"}}}, 3},
    {"ai_handoff_install", Runs::main, Subsystem::ai_handoff, {{{P::webview, ""}, {P::string_array, "hooks"}, {P::string, "deviceId"}, {P::string, "deviceName"}, {P::string, "deviceKey"}, {P::string, "apiBase"}}}, 6},
    {"ai_handoff_uninstall", Runs::main, Subsystem::ai_handoff, {{{P::webview, ""}, {P::string_array, "hooks"}, {P::boolean, "removeKey"}}}, 3},
    {"ai_handoff_plan_install", Runs::main, Subsystem::ai_handoff, {{{P::webview, ""}, {P::string_array, "hooks"}}}, 2},
    {"ai_handoff_local_status", Runs::main, Subsystem::ai_handoff, {{{P::webview, ""}}}, 1},
    {"ai_handoff_probe_apps", Runs::main, Subsystem::ai_handoff, {{{P::webview, ""}}}, 1},
    {"ai_handoff_machine_id", Runs::main, Subsystem::ai_handoff, {{{P::webview, ""}}}, 1},
    {"ai_handoff_device_name", Runs::main, Subsystem::ai_handoff, {{{P::webview, ""}}}, 1},
    {"ai_handoff_open", Runs::main, Subsystem::ai_handoff, {{{P::app, ""}, {P::webview, ""}, {P::string, "url"}}}, 3},
}};

// clang-format on
}  // namespace table_rows

using table_rows::COMMANDS;

// The position of the command with exactly this name, or COMMAND_COUNT. For the compile-time
// lookups of the registry; at run time find_command is the fast one.
constexpr std::size_t index_of(std::string_view name) {
  // A plain scan from the front, so the lowest matching position wins; the uniqueness check in
  // table.cpp depends on that. "hide_quick_add" gives 0 and "ai_handoff_open", the last row, gives
  // 80.
  for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
    if (COMMANDS[i].name == name) return i;
  }
  // One past the last valid position, so a caller must compare the result with COMMAND_COUNT
  // before using it as an index.
  return COMMAND_COUNT;
}

// Works by address and not by name, so spec must be a reference to an element of COMMANDS itself,
// never to a copy. A pointer from find_command qualifies, because COMMANDS is an inline variable
// and thus one object for the whole program: the result for "get_tray_shortcut" points to the
// second row and gives 1. A loop over the table must bind its rows by reference for the same
// reason.
constexpr std::size_t index_of(const CommandSpec& spec) { return static_cast<std::size_t>(&spec - COMMANDS.data()); }

// Every command, in the order of the owners' tables.
std::span<const CommandSpec> all_commands();

// The command with exactly this name (byte for byte), or nullptr. Compares only with the
// names of the same length and allocates nothing.
const CommandSpec* find_command(std::string_view name);

// The text for a subsystem as it appears in not_built_error. The view refers to a string literal,
// so it stays valid for the whole run and the caller has nothing to free.
std::string_view subsystem_name(Subsystem owner);
// The one error form of a command whose subsystem is not part of this build yet:
// "DESKTOP_NOT_BUILT: " followed by the subsystem's name.
std::string not_built_error(Subsystem owner);

}  // namespace commands

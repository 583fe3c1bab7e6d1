/*
 * Binds the command names that pages call to the functions that answer them, all under the
 * registry's start-up owner. Handlers whose result already suits the registry are bound directly.
 * Restarts and chunk reads go through small lambdas that call the function and turn its result
 * into an Outcome, with error codes passed on unchanged.
 */
#include "commands/registry.h"
#include "startup/commands.h"
#include "startup/migration.h"
#include "startup/records.h"
#include "startup/startup.h"

namespace desktop_startup {

namespace {

using commands::Answer;
using commands::Outcome;

// An accepted restart is never answered: the process ends.
Outcome restarted(base::Status s) {
  if (!s) return base::err(s.error());
  // Reached when the call returns success; the outcome still needs a value, so it carries an empty
  // answer.
  return Answer::nothing();
}

// Chunk reads answer their bytes beside the JSON, never as number text.
Outcome bytes(base::Result<std::string> r) {
  if (!r) return base::err(r.error());
  // Moved, so a large chunk is not copied on its way to the answer.
  return Answer::bytes(std::move(*r));
}

}  // namespace

void register_commands(commands::Registry& registry) {
  namespace m = desktop_migration;
  // The names below are template arguments, fixed at compile time; renaming one breaks the pages
  // that call it by the old name.
  auto r = registry.owner<commands::Subsystem::startup>();
  r.bind<"desktop_migration_begin">(m::desktop_migration_begin);
  r.bind<"desktop_migration_append">(m::desktop_migration_append);
  r.bind<"desktop_migration_append_manifest">(m::desktop_migration_append_manifest);
  r.bind<"desktop_migration_stage">(m::desktop_migration_stage);
  r.bind<"desktop_migration_source_progress">(source_progress);
  r.bind<"desktop_migration_source_restart">([](fw::App& app, fw::Window& window, const std::string& run_id) {
    return restarted(source_restart(app, window, run_id));
  });
  r.bind<"desktop_migration_target_context">(m::desktop_migration_target_context);
  r.bind<"desktop_migration_read_manifest">(m::desktop_migration_read_manifest);
  r.bind<"desktop_migration_read_manifest_chunk">(
      [](fw::App& app, fw::Window& window, const std::string& run_id, std::uint64_t offset, std::size_t length) {
        return bytes(m::desktop_migration_read_manifest_chunk(app, window, run_id, offset, length));
      });
  r.bind<"desktop_migration_read_chunk">([](fw::App& app, fw::Window& window, const std::string& run_id,
                                            std::uint32_t file_id, std::uint64_t offset, std::size_t length) {
    return bytes(m::desktop_migration_read_chunk(app, window, run_id, file_id, offset, length));
  });
  r.bind<"desktop_migration_imported">(m::desktop_migration_imported);
  r.bind<"desktop_migration_verified">(m::desktop_migration_verified);
  // The plain restart name belongs to the target side; the source side has its own command above.
  r.bind<"desktop_migration_restart">([](fw::App& app, fw::Window& window, const std::string& run_id) {
    return restarted(target_restart(app, window, run_id));
  });
  r.bind<"desktop_migration_status">(migration_status);
  // Unlike the other two restarts, this one takes no run id.
  r.bind<"desktop_migration_retry">(
      [](fw::App& app, fw::Window& window) { return restarted(migration_retry(app, window)); });
  r.bind<"desktop_migration_continue_legacy">(continue_legacy);
  r.bind<"desktop_offline_bootstrap_v1">(desktop_offline_bootstrap_v1);
  r.bind<"desktop_identity_status">(desktop_identity_status);
  r.bind<"desktop_local_identity_flushed">(desktop_local_identity_flushed);
}

}  // namespace desktop_startup

#include "startup/commands.h"
#include "commands/registry.h"
#include "startup/records.h"
#include "startup/startup.h"

namespace desktop_startup {

void register_commands(commands::Registry& registry) {
  auto r = registry.owner<commands::Subsystem::startup>();
  r.bind<"desktop_migration_status">(migration_status);
  r.bind<"desktop_migration_continue_legacy">(continue_legacy);
  // The migration store, the local identity and the target side are not built yet.
  r.not_built<"desktop_migration_begin">();
  r.not_built<"desktop_migration_append">();
  r.not_built<"desktop_migration_append_manifest">();
  r.not_built<"desktop_migration_stage">();
  r.not_built<"desktop_migration_source_progress">();
  r.not_built<"desktop_migration_source_restart">();
  r.not_built<"desktop_migration_target_context">();
  r.not_built<"desktop_migration_read_manifest">();
  r.not_built<"desktop_migration_read_manifest_chunk">();
  r.not_built<"desktop_migration_read_chunk">();
  r.not_built<"desktop_migration_imported">();
  r.not_built<"desktop_migration_verified">();
  r.not_built<"desktop_migration_restart">();
  r.not_built<"desktop_migration_retry">();
  r.not_built<"desktop_offline_bootstrap_v1">();
  r.not_built<"desktop_identity_status">();
  r.not_built<"desktop_local_identity_flushed">();
}

}  // namespace desktop_startup

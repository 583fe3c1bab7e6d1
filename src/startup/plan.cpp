// The start-up plan: what this launch is, from the files of the migration folder alone.
#include "shell/desktop.h"
#include "startup/migration.h"

namespace desktop_migration {

base::Result<StartupPlan> startup_plan(const fw::App& app) {
  auto root = storage_root(app);
  if (!root) return base::err(root.error());
  const std::string base_url = desktop::current_base_url(app);
  auto& fs = fs_of(app);
  auto read_failed = [] { return base::err(std::string("MIGRATION_READ_FAILED")); };

  // The identity decides alone.
  const auto qualification = *root / QUALIFICATION_FILE;
  switch (presence(fs, qualification)) {
    case Presence::unknown: return read_failed();
    case Presence::present: {
      auto text = read_regular(fs, qualification, MAX_RECORD_BYTES);
      if (!text) return read_failed();
      base::json::ParseOptions options;
      options.max_depth = MAX_JSON_DEPTH;
      auto parsed = base::json::parse(*text, options);
      if (!parsed) return base::err(std::string("MIGRATION_STATE_INVALID"));
      return valid_qualification(*parsed, base_url) ? StartupPlan::OpenLocal : StartupPlan::OpenLocked;
    }
    case Presence::absent: break;
  }

  const auto pending_file = *root / PENDING_FILE;
  switch (presence(fs, pending_file)) {
    case Presence::unknown: return read_failed();
    case Presence::present: {
      auto text = read_regular(fs, pending_file, MAX_RECORD_BYTES);
      if (!text) return read_failed();
      // A record that does not parse is no run: the marker below decides, so a damaged file
      // on a machine never activated leads back to the export rather than to a locked host.
      auto record = parse_pending(*text);
      if (record && record->source_origin == base_url) {
        if (record->phase == "staged") return StartupPlan::ImportStaged;
        if (record->phase == "imported" || record->phase == "verified") return StartupPlan::VerifyImport;
      }
      break;
    }
    case Presence::absent: break;
  }

  switch (presence(fs, *root / ACTIVATED_FILE)) {
    case Presence::absent: return StartupPlan::ExportSource;
    case Presence::present: return StartupPlan::OpenLocked;
    case Presence::unknown: return read_failed();
  }
  return read_failed();
}

}  // namespace desktop_migration

// The run record "pending.json": its file form, the cache, and the lookups of the commands.
#include "shell/desktop.h"
#include "startup/migration.h"

namespace desktop_migration {

namespace {

base::Err<std::string> fail(const char* code) { return base::err(std::string(code)); }

base::Result<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return base::err(std::string("missing field `") + key + "`");
  if (!it->is_string()) return base::err(std::string("field `") + key + "` is not a string");
  return it->get<std::string>();
}

}  // namespace

base::Result<Pending> parse_pending(std::string_view text) {
  base::json::ParseOptions options;
  options.reject_duplicate_keys = true;
  options.max_depth = MAX_JSON_DEPTH;
  auto parsed = base::json::parse(text, options);
  if (!parsed) return base::err(parsed.error());
  const Json& v = *parsed;
  if (!v.is_object()) return base::err(std::string("the run record is not an object"));
  Pending p;
  for (auto [key, out] : {std::pair{"runId", &p.run_id}, std::pair{"ownerId", &p.owner_id},
                          std::pair{"sourceOrigin", &p.source_origin}, std::pair{"phase", &p.phase}}) {
    auto s = string_member(v, key);
    if (!s) return base::err(s.error());
    *out = std::move(*s);
  }
  auto session = v.find("localSession");
  if (session == v.end()) return base::err(std::string("missing field `localSession`"));
  p.local_session = *session;
  if (auto boot = v.find("importedBootId"); boot != v.end() && !boot->is_null()) {
    if (!boot->is_string()) return base::err(std::string("field `importedBootId` is not a string"));
    p.imported_boot_id = boot->get<std::string>();
  }
  return p;
}

Json pending_json(const Pending& p) {
  Json out = Json::object();
  out["runId"] = p.run_id;
  out["ownerId"] = p.owner_id;
  out["sourceOrigin"] = p.source_origin;
  out["localSession"] = p.local_session;
  out["phase"] = p.phase;
  out["importedBootId"] = p.imported_boot_id ? Json(*p.imported_boot_id) : Json(nullptr);
  return out;
}

base::Result<Pending> current_pending(const fw::App& app) {
  auto& state = migration_state(app);
  std::lock_guard lock(state.cache_lock);
  if (!state.cached) {
    auto root = storage_root(app);
    if (!root) return base::err(root.error());
    auto text = read_regular(*state.fs, *root / PENDING_FILE, MAX_RECORD_BYTES);
    if (!text) return fail("MIGRATION_NOT_STAGED");
    auto record = parse_pending(*text);
    if (!record) return fail("MIGRATION_STATE_INVALID");
    state.cached = std::move(*record);
  }
  if (state.cached->source_origin != desktop::current_base_url(app)) return fail("MIGRATION_GENERATION_CHANGED");
  return *state.cached;
}

base::Result<Pending> pending(const fw::App& app, const std::string& run_id) {
  auto record = current_pending(app);
  if (!record) return record;
  if (record->run_id != run_id) return fail("MIGRATION_GENERATION_CHANGED");
  return record;
}

base::Status save_pending(const fw::App& app, Pending record) {
  auto root = storage_root(app);
  if (!root) return base::err(root.error());
  bool renamed = false;
  auto written = atomic_json(app, *root / PENDING_FILE, pending_json(record), &renamed);
  // Once the rename is done the disk holds the new record; the cache follows it even when
  // the directory flush failed, so it is never behind the disk.
  if (renamed) {
    auto& state = migration_state(app);
    std::lock_guard lock(state.cache_lock);
    state.cached = std::move(record);
  }
  return written;
}

}  // namespace desktop_migration

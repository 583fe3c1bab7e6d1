/*
 * Looks up items and lists for the system by sending each request over the Bridge and turning the
 * values that come back into entities. One template body serves both entity types, and a traits
 * table supplies the action name and error text in which they differ. Lookups by identifier build
 * their payload and check the answer here, while searches and suggestions leave both to
 * Bridge::query. An error from the Bridge is handed to the caller as it came.
 */
#include "integrations/apple/intents_module/entities.h"

namespace TamblorAppIntents {

namespace {

// Has no general definition, so an EntityQuery over a type without a specialization does not
// compile.
template <class Entity>
struct Traits;
template <>
struct Traits<TamblorThingEntity> {
  static constexpr const char* action = "query_things";
  static constexpr const char* unreadable = "Tamblor could not read things.";
};
template <>
struct Traits<TamblorListEntity> {
  static constexpr const char* action = "query_lists";
  static constexpr const char* unreadable = "Tamblor could not read lists.";
};

template <class Entity>
std::vector<Entity> to_entities(const std::vector<EntityValue>& values) {
  std::vector<Entity> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(Entity::from(v));
  return out;
}

}  // namespace

// The inverse of rawValue, so the spellings in both must change together. Case counts: "Task"
// gives nullopt.
std::optional<TamblorThingKind> ThingKinds::fromRawValue(std::string_view raw) {
  if (raw == "task") return TamblorThingKind::task;
  if (raw == "note") return TamblorThingKind::note;
  return std::nullopt;
}

template <class Entity>
Outcome<std::vector<Entity>> EntityQuery<Entity>::entities_for(const Environment& env, std::stop_token stop,
                                                               const std::vector<std::string>& identifiers) const {
  auto split = scoped(identifiers);
  if (!split) return fail(std::move(split).error());
  // The owner is dereferenced only past this check. When the split yields no ids, the result is an
  // empty success and the action is not run.
  if (split->ids.empty()) return std::vector<Entity>{};
  Json payload = Json::object();
  payload["ids"] = split->ids;
  payload["expectedOwnerId"] = *split->owner;
  auto r = Bridge::run(env, stop, Traits<Entity>::action, std::move(payload));
  if (!r) return fail(std::move(r).error());
  // Any answer that the run returns counts here, "partial" too, as long as it lists entities.
  if (!r->data || !r->data->entities) return fail(IntentError::bridge(Traits<Entity>::unreadable));
  return to_entities<Entity>(*r->data->entities);
}

template <class Entity>
Outcome<std::vector<Entity>> EntityQuery<Entity>::entities_matching(const Environment& env, std::stop_token stop,
                                                                    const std::string& text) const {
  auto r = Bridge::query(env, stop, Traits<Entity>::action, std::nullopt, text);
  if (!r) return fail(std::move(r).error());
  return to_entities<Entity>(*r);
}

template <class Entity>
Outcome<std::vector<Entity>> EntityQuery<Entity>::suggestedEntities(const Environment& env,
                                                                    std::stop_token stop) const {
  auto r = Bridge::query(env, stop, Traits<Entity>::action, std::nullopt, std::nullopt);
  if (!r) return fail(std::move(r).error());
  return to_entities<Entity>(*r);
}

// The member bodies are visible only in this source file, so a further entity type needs its own
// instantiation here or its callers fail to link.
template struct EntityQuery<TamblorThingEntity>;
template struct EntityQuery<TamblorListEntity>;

}  // namespace TamblorAppIntents

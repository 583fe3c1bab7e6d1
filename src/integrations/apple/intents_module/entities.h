// The two app entities (items and lists) with their queries, and the item kind. The module
// keeps no items of its own: every query asks the web application in the main window.
#pragma once

#include <array>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/apple/intents_module/bridge.h"

namespace TamblorAppIntents {

struct TamblorThingEntity {
  std::string id;  // entityID(ownerId, thingId)
  std::string title;
  std::string ownerId;
  std::string thingId;

  static constexpr std::string_view typeDisplayName = "Item";
  // The value's kind is not kept.
  static TamblorThingEntity from(const EntityValue& v) { return {entityID(v.ownerId, v.id), v.title, v.ownerId, v.id}; }
  // What the system shows: the title itself, no subtitle, no image.
  const std::string& displayTitle() const { return title; }
  bool operator==(const TamblorThingEntity&) const = default;
};

struct TamblorListEntity {
  std::string id;
  std::string title;
  std::string ownerId;
  std::string listId;

  static constexpr std::string_view typeDisplayName = "List";
  static TamblorListEntity from(const EntityValue& v) { return {entityID(v.ownerId, v.id), v.title, v.ownerId, v.id}; }
  const std::string& displayTitle() const { return title; }
  bool operator==(const TamblorListEntity&) const = default;
};

enum class TamblorThingKind { task, note };

struct ThingKinds {
  static constexpr std::string_view typeDisplayName = "Item type";
  static constexpr std::array<TamblorThingKind, 2> allCases{TamblorThingKind::task, TamblorThingKind::note};
  // Exactly "task" and "note".
  static std::optional<TamblorThingKind> fromRawValue(std::string_view raw);
  static std::string_view rawValue(TamblorThingKind k) { return k == TamblorThingKind::task ? "task" : "note"; }
  static std::string_view displayTitle(TamblorThingKind k) { return k == TamblorThingKind::task ? "Task" : "Note"; }
};

// The queries of one entity type, over one action ("query_things" or "query_lists").
template <class Entity>
struct EntityQuery {
  // The entities of stored identifiers (owner ":" raw id), all of one account.
  Outcome<std::vector<Entity>> entities_for(const Environment& env, std::stop_token stop,
                                            const std::vector<std::string>& identifiers) const;
  // A search while the user types; the text goes unchanged, also when empty.
  Outcome<std::vector<Entity>> entities_matching(const Environment& env, std::stop_token stop,
                                                 const std::string& text) const;
  Outcome<std::vector<Entity>> suggestedEntities(const Environment& env, std::stop_token stop) const;
};

using TamblorThingQuery = EntityQuery<TamblorThingEntity>;
using TamblorListQuery = EntityQuery<TamblorListEntity>;

extern template struct EntityQuery<TamblorThingEntity>;
extern template struct EntityQuery<TamblorListEntity>;

}  // namespace TamblorAppIntents

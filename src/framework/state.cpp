/*
 * Keeps one type-erased instance per type in a map, with a single mutex around each insert, lookup
 * and swap-out. The lock covers only the lookup itself.
 */
#include "framework/state.h"

#include <cstdio>
#include <cstdlib>

namespace fw {

void StateRegistry::insert(std::type_index type, std::shared_ptr<void> value, const char* type_name) {
  std::lock_guard lock(mu_);
  if (!states_.emplace(type, std::move(value)).second) {
    std::fprintf(stderr, "state for type '%s' is already being managed\n", type_name);
    std::fflush(stderr);
    std::abort();
  }
}

// The raw pointer shares no ownership: it stays good only while something, normally this map,
// still holds the state.
void* StateRegistry::find(std::type_index type) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second.get();
}

void StateRegistry::clear() {
  // Declared outside the locked block so the states are destroyed after the mutex is released; a
  // destructor that calls find() would otherwise deadlock.
  std::unordered_map<std::type_index, std::shared_ptr<void>> old;
  {
    std::lock_guard lock(mu_);
    old.swap(states_);
  }
}

void StateRegistry::missing(const char* type_name) {
  std::fprintf(stderr, "state not managed for type '%s'; register it with manage() first\n", type_name);
  std::fflush(stderr);
  std::abort();
}

}  // namespace fw

// The managed-state registry: at most one instance per type, looked up by type, owned by the
// application. Registering a type twice is a programming error and ends the process.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace fw {

class StateRegistry {
 public:
  // any. Fatal (message on stderr, abort) when `type` is already registered.
  void insert(std::type_index type, std::shared_ptr<void> value, const char* type_name);
  // any. Null when `type` is not registered.
  void* find(std::type_index type) const;
  // Drops every state (at teardown).
  void clear();

  template <class T>
  void manage(std::shared_ptr<T> value) {
    insert(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)), typeid(T).name());
  }
  template <class T>
  T* try_get() const {
    return static_cast<T*>(find(std::type_index(typeid(T))));
  }
  // Fatal when T is not registered.
  template <class T>
  T& get() const {
    if (auto* p = try_get<T>()) return *p;
    missing(typeid(T).name());
  }

 private:
  [[noreturn]] static void missing(const char* type_name);
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace fw

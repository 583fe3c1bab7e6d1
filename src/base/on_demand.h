// A shared library loaded on its first use instead of at start: the stand-in definitions of
// its functions (net/curl_on_demand.cpp, config/updater/archive_on_demand.cpp) look up the
// library's own with TAMBLOR_ON_DEMAND(handle, name) and fail softly when it cannot be loaded.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <type_traits>

namespace base::on_demand {

// The library by its soname, loaded once; null (and one line on stderr) when it cannot be.
inline void* open_library(const char* soname) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) std::fprintf(stderr, "%s could not be loaded: %s\n", soname, dlerror());
  return handle;
}

template <class F>
F* lookup(void* handle, const char* name) {
  // Looked up in that library (and what it needs), never among our stand-ins.
  return handle ? reinterpret_cast<F*>(dlsym(handle, name)) : nullptr;
}

}  // namespace base::on_demand

// The library's own `name`, or null. `handle` is an expression giving the library's handle.
#define TAMBLOR_ON_DEMAND(handle, name)                                                                          \
  ([]() -> decltype(&::name) {                                                                                   \
    static const auto real = ::base::on_demand::lookup<std::remove_pointer_t<decltype(&::name)>>(handle, #name); \
    return real;                                                                                                 \
  }())

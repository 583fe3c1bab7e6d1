// The local bundle's scheme on every web view: requests to LOCAL_BUNDLE_ORIGIN are answered
// from the embedded asset map, each with the origin its web view was bound to when it was
// created (from its first URL; later navigation does not change it).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/assets/asset_map.h"
#include "framework/app.h"
#include "framework/plugin.h"
#include "framework/scheme.h"

namespace core {

// Web-view label -> the origin it was bound to. main only, but guarded anyway: handlers are
// cheap and the lock is never held across a call out.
class BundleOrigins {
 public:
  void bind(const std::string& label, std::string origin);
  void forget(const std::string& label);
  std::optional<std::string> origin_of(const std::string& label) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> origins_;
};

// The scheme handler over `map`. A request from a web view that was never bound (built
// before the binding plug-in was set up) binds it from its address at that moment.
fw::SchemeHandler bundle_scheme_handler(const config::AssetMap& map, std::shared_ptr<BundleOrigins> origins);

// Binds each web view's origin when its window is built and forgets it when it is destroyed.
std::unique_ptr<fw::Plugin> bundle_origin_binder(std::shared_ptr<BundleOrigins> origins);

}  // namespace core

/*
 * Keeps the application handle under a mutex, so set and get may run on different threads; get
 * returns a copy.
 */
#include "integrations/apple/app_intents.h"

namespace app_intents {

AppCell APP;

bool AppCell::set(fw::App app) {
  std::lock_guard lock(mu_);
  if (app_) return false;
  app_ = std::move(app);
  return true;
}

std::optional<fw::App> AppCell::get() const {
  std::lock_guard lock(mu_);
  return app_;
}

void AppCell::reset_for_tests() {
  std::lock_guard lock(mu_);
  app_.reset();
}

}  // namespace app_intents

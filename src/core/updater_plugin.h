// The self-update plug-in ("plugin:updater|check", "download", "install",
// "download_and_install"): a thin layer over updater::Updater, made on the first call from
// the configuration context's updater settings and the running version.
#pragma once

#include <functional>
#include <memory>

#include "config/updater/updater.h"
#include "framework/plugin.h"

namespace core {

// Lets a test point the component elsewhere (its transport, its folders) once the options
// have been made from the configuration; the product passes none.
using UpdaterOptionsHook = std::function<void(updater::UpdaterOptions&)>;

std::unique_ptr<fw::Plugin> updater_plugin(UpdaterOptionsHook adjust = {});

}  // namespace core

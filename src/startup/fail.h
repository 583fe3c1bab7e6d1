// A failure of the start-up subsystem's operations is its error code, as the pages read it.
#pragma once

#include <string>

#include "base/result.h"

namespace desktop_migration {
inline base::Err<std::string> fail(const char* code) { return base::err(std::string(code)); }
}  // namespace desktop_migration

namespace desktop_startup {
using desktop_migration::fail;
}  // namespace desktop_startup

// Files the hand-off installs, carried by the executable byte for byte as they stand in
// the source tree (hook/), embedded at build time.
#pragma once

#include <string_view>

namespace ai_handoff::resources {

// The prompt hook script, installed as .tamblor/hooks/tamblor-hook.sh.
extern const std::string_view HOOK_SCRIPT;
// The JSON field reader that the script uses where the system has no plutil, installed
// beside it as .tamblor/hooks/tamblor-json-field.
extern const std::string_view JSON_FIELD_READER;

}  // namespace ai_handoff::resources

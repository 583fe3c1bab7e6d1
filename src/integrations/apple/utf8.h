// Text that crosses the function interface as bytes, read as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace app_intents {

// Each ill-formed sequence (its longest valid prefix) becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace app_intents

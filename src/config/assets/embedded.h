// What the build embeds into the executable: the web bundle built from the front-end folder
// and the default window icon. Both are read-only data of the executable, referenced here and
// never copied; the tables that describe them are constant-initialised, so start-up does no
// work for them.
#pragma once

#include <cstdint>
#include <span>

#include "config/assets/asset_map.h"

namespace config {

// The embedded web bundle: the only asset source of the application's web views.
extern const AssetMap EMBEDDED_ASSET_MAP;

// The pixels of icons/32x32.png decoded at build time: 32 x 32, RGBA, 8 bits a channel,
// rows from the top. Given to every window built without an icon of its own.
struct DefaultWindowIcon {
  std::uint32_t width;
  std::uint32_t height;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

extern const DefaultWindowIcon DEFAULT_WINDOW_ICON;

}  // namespace config

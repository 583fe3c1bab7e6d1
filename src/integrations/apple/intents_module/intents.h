// The three intents: create an item, open today, open an item. None writes anything itself:
// each hands its action to the web application in the main window through Bridge::run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "integrations/apple/intents_module/entities.h"

namespace TamblorAppIntents {

// A file the system hands to an intent: by its location, or by its bytes.
struct IntentFile {
  std::optional<std::filesystem::path> fileURL;
  std::vector<std::uint8_t> data;
  std::string filename;
};

struct CreateThingResult {
  TamblorThingEntity value;
  std::string dialog;
};

struct CreateThingIntent {
  static constexpr std::string_view intentTitle = "Create item";
  static constexpr std::string_view description =
      "Create a task or note in Tamblor, with optional text and up to 5 photos. Opens Tamblor to save it.";
  static constexpr bool openAppWhenRun = true;
  static constexpr std::size_t MAX_PHOTOS = 5;
  static constexpr int MAX_THUMBNAIL_SIDE = 2048;
  static constexpr double LOSSY_QUALITY = 0.8;
  static constexpr std::size_t MAX_PHOTO_BYTES = 10 * 1024 * 1024;

  // The parameters, with their defaults.
  TamblorThingKind kind = TamblorThingKind::task;
  std::string title;  // "Title", required: the system asks for it
  std::optional<std::string> body;
  std::optional<TamblorListEntity> list;
  std::optional<std::vector<IntentFile>> photos;

  // "Create ", the kind, " named ", the title.
  std::string parameterSummary(const Environment& env) const;

  Outcome<CreateThingResult> perform(const Environment& env, std::stop_token stop) const;
};

struct OpenTodayIntent {
  static constexpr std::string_view intentTitle = "Open today";
  static constexpr bool openAppWhenRun = true;
  Outcome<std::monostate> perform(const Environment& env, std::stop_token stop) const;
};

struct OpenThingIntent {
  static constexpr std::string_view intentTitle = "Open item";
  static constexpr bool openAppWhenRun = true;
  std::optional<TamblorThingEntity> item;  // "Item", required: the system fills it
  std::string parameterSummary() const { return "Open " + (item ? item->title : std::string()); }
  Outcome<std::monostate> perform(const Environment& env, std::stop_token stop) const;
};

// ---- the pieces of the create intent, for its tests

// Unicode white space and line breaks removed at both ends.
std::string trim_whitespace(std::string_view text);
// The name without its last extension (NSString's stringByDeletingPathExtension).
std::string deleting_path_extension(const std::string& name);
// {name, mimeType, dataBase64} of one photo, downscaled and re-encoded.
Outcome<Json> prepare_photo(const Environment& env, std::stop_token stop, const IntentFile& file);

}  // namespace TamblorAppIntents

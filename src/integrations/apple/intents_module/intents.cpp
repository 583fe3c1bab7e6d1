/*
 * Carries out the three intents by checking their parameters, building a JSON payload and running
 * a named action over the Bridge. Creating an item takes two runs: the first captures the owner
 * and session, the second sends them back as expected values with the item and its photos. Between
 * the two, each photo is loaded, shrunk, encoded again and turned into base64. The result is built
 * from the reply, and success is reported only when that reply confirms the save.
 */
#include "integrations/apple/intents_module/intents.h"

#include "base/base64.h"

namespace TamblorAppIntents {

namespace {

// The code point at `i` and its length in bytes; ill-formed bytes count as one non-space.
std::pair<char32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // The lead byte gives the length, and 0x7F >> len masks off its marker bits. For E3 80 80 the
  // length is 3 and the mask 0x0F, which leaves 3; two shifts by 6 give U+3000, a white space.
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return {cp, len};
}

// Foundation's whitespacesAndNewlines: Unicode's White_Space characters.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Alpha information that keeps transparency: premultiplied last/first, last, first, alpha only.
bool keeps_alpha(int alpha_info) { return (alpha_info >= 1 && alpha_info <= 4) || alpha_info == 7; }

const char* const SAVE_NOT_CONFIRMED = "Tamblor did not confirm saving. Check the app before running again.";

}  // namespace

// Works on whole code points, so a multi-byte space is removed entire and no character is cut in
// half. For "  a b " begin is 2 and end moves to 3, then 5, giving "a b". Text of white space
// alone gives an empty string.
std::string trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = code_point(text, begin);
    if (!is_white(cp)) break;
    begin += len;
  }
  std::size_t end = begin;  // just past the last character that is not white space
  for (std::size_t i = begin; i < text.size();) {
    auto [cp, len] = code_point(text, i);
    i += len;
    if (!is_white(cp)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string deleting_path_extension(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  // Only a dot in the last path component counts: "dir.x/photo" stays whole, while "photo.tar.gz"
  // becomes "photo.tar".
  const std::size_t from = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string::npos || dot <= from) return name;
  return name.substr(0, dot);
}

Outcome<Json> prepare_photo(const Environment& env, std::stop_token stop, const IntentFile& file) {
  // The stop signal is looked at once per photo, so a cancel during a conversion takes effect when
  // the next photo or Bridge run begins.
  if (stop.stop_requested()) return fail(IntentError::cancelled());
  std::vector<std::uint8_t> bytes;
  // A location wins over `data` when both are present.
  if (file.fileURL) {
    // Security-scoped access has no counterpart here: the read is all there is.
    auto read = env.file_system().read_whole(*file.fileURL);
    // Marked as platform, so error_description shows the text as it is and does not look it up as
    // a string key.
    if (!read) return fail({IntentError::Kind::platform, read.error()});
    bytes = std::move(*read);
  } else {
    bytes = file.data;
  }
  ImageCodec& codec = env.images();
  auto image = codec.thumbnail(bytes, CreateThingIntent::MAX_THUMBNAIL_SIDE);
  if (!image) return fail(IntentError::bridge("This photo could not be read."));
  // JPEG cannot hold transparency, so pictures that may have it go to PNG and the rest to the
  // smaller JPEG.
  const bool png = keeps_alpha(image->alpha_info);
  const std::string_view type = png ? PNG_TYPE : JPEG_TYPE;
  if (!codec.can_encode(type)) return fail(IntentError::bridge("This photo could not be converted."));
  auto encoded = codec.encode(*image, type, CreateThingIntent::LOSSY_QUALITY);
  // The limit applies to the encoded picture, and exactly 10 MB still passes. As base64 it grows
  // by a third, to about 14 million characters.
  if (!encoded || encoded->size() > CreateThingIntent::MAX_PHOTO_BYTES)
    return fail(IntentError::bridge("This photo could not be saved within the 10 MB limit."));
  Json photo = Json::object();
  // The extension follows the new encoding, not the original file: "scan.jpeg" becomes "scan.jpg",
  // or "scan.png" from a picture with alpha.
  photo["name"] = deleting_path_extension(file.filename) + (png ? ".png" : ".jpg");
  photo["mimeType"] = png ? "image/png" : "image/jpeg";
  photo["dataBase64"] = base::base64_encode(std::span<const std::uint8_t>(*encoded));
  return photo;
}

std::string CreateThingIntent::parameterSummary(const Environment& env) const {
  // Only the fixed pieces are localized; the title is the user's own text. In English this reads
  // "Create Task named Milk".
  return env.localized("Create ") + env.localized(ThingKinds::displayTitle(kind)) + env.localized(" named ") + title;
}

Outcome<CreateThingResult> CreateThingIntent::perform(const Environment& env, std::stop_token stop) const {
  // Trimming serves this check alone; the title is sent below with its outer spaces intact.
  if (trim_whitespace(title).empty()) return fail(IntentError::bridge("Enter a title."));
  const std::size_t count = photos ? photos->size() : 0;
  if (count > MAX_PHOTOS) return fail(IntentError::bridge("Choose at most five photos."));

  // Runs after the checks that need no application and before the costly photo work, so that a
  // missing sign-in or a foreign list fails early.
  auto session = Bridge::run(env, stop, "capture_session");
  if (!session) return fail(std::move(session).error());
  if (!session->data || !session->data->ownerId || !session->data->sessionId)
    return fail(IntentError::bridge("Open Tamblor and sign in before creating a thing."));
  const std::string owner = *session->data->ownerId;
  if (list && list->ownerId != owner) return fail(IntentError::bridge("This list belongs to another Tamblor account."));

  Json prepared = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    auto photo = prepare_photo(env, stop, (*photos)[i]);
    // One bad photo ends the whole intent. Nothing has been sent for saving yet, so no item
    // without its photos is left behind.
    if (!photo) return fail(std::move(photo).error());
    prepared.push_back(std::move(*photo));
  }

  Json payload = Json::object();
  payload["kind"] = std::string(ThingKinds::rawValue(kind));
  payload["title"] = title;
  payload["body"] = body.value_or("");
  payload["photos"] = std::move(prepared);
  payload["expectedOwnerId"] = owner;
  payload["expectedSessionId"] = *session->data->sessionId;
  if (list) payload["listId"] = list->listId;

  auto created = Bridge::run(env, stop, "create_thing", std::move(payload));
  if (!created) return fail(std::move(created).error());
  const auto& data = created->data;
  // Without a confirmed save, an id and an owner, the outcome is unknown: the item may exist, so
  // the message asks the user to check before running again.
  if (!data || data->persistence != "persisted" || !data->id || !data->ownerId)
    return fail(IntentError::bridge(SAVE_NOT_CONFIRMED));

  // The title from the reply is preferred, with the entered one as fallback. Id and owner come
  // from the reply because they form the entity's lasting identifier.
  const EntityValue value(*data->id, data->title.value_or(title), *data->ownerId,
                          std::string(ThingKinds::rawValue(kind)));
  // "partial" still counts as success, since the item itself exists; only the dialog tells the
  // user that photos are lacking.
  CreateThingResult result{
      TamblorThingEntity::from(value),
      created->status == "partial"
          ? "The item was saved, but some photos could not be saved. Check Tamblor before retrying."
          : "Saved in Tamblor."};
  return result;
}

Outcome<std::monostate> OpenTodayIntent::perform(const Environment& env, std::stop_token stop) const {
  auto r = Bridge::run(env, stop, "open_today");
  if (!r) return fail(std::move(r).error());
  return std::monostate{};
}

Outcome<std::monostate> OpenThingIntent::perform(const Environment& env, std::stop_token stop) const {
  if (!item) return fail(IntentError::bridge("The action could not be completed. Check Tamblor before trying again."));
  Json payload = Json::object();
  // Sends the raw thing id with the owner apart from it, not the combined `id` of the entity.
  payload["thingId"] = item->thingId;
  payload["expectedOwnerId"] = item->ownerId;
  auto r = Bridge::run(env, stop, "open_thing", std::move(payload));
  if (!r) return fail(std::move(r).error());
  return std::monostate{};
}

}  // namespace TamblorAppIntents

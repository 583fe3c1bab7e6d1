// What the App Intents module needs of the platform, each as a small interface of our own so
// that the module's logic runs and is tested without one: the core's four C functions, a
// clock for the poll interval, the system log, the strings table, photo files and the image
// codec. Cancellation is the intent task's std::stop_token.
//
// The module reaches the core only through the C functions (function_interface.h); it never
// includes the queue's own headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace TamblorAppIntents {

// The core's function interface as the module calls it.
struct CoreFunctions {
  std::function<char*(const char*)> submit;
  std::function<char*(const char*)> poll;
  std::function<void(char*)> free;
  std::function<void(const char*)> cancel;
};
// The exported functions of the core.
CoreFunctions core_functions();

enum class LogLevel { info, error };

// The system log under subsystem "com.tamblor.app", category "AppIntents". Arguments are
// public: the line is written whole.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void write(LogLevel level, const std::string& line) = 0;
};

// The strings table "TamblorAppIntents": English texts are the keys; a key without an
// entry is shown unchanged.
class Strings {
 public:
  virtual ~Strings() = default;
  virtual std::string localized(std::string_view key) const = 0;
};

// Reads the whole of a photo file.
class Files {
 public:
  virtual ~Files() = default;
  virtual base::Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) = 0;
};

// Decoded pixels: RGBA, 8 bits a channel, rows top to bottom, already upright.
struct Image {
  int width = 0;
  int height = 0;
  // The image's alpha information as the platform reports it: 0 none, 1 premultiplied
  // last, 2 premultiplied first, 3 last, 4 first, 5 none skip last, 6 none skip first,
  // 7 alpha only.
  int alpha_info = 0;
  std::vector<std::uint8_t> rgba;
};

inline constexpr std::string_view PNG_TYPE = "public.png";
inline constexpr std::string_view JPEG_TYPE = "public.jpeg";

class ImageCodec {
 public:
  virtual ~ImageCodec() = default;
  // The first image of the bytes, turned upright by its orientation and drawn with its
  // longer side at most `max_side` pixels; none when the bytes hold no readable image.
  virtual std::optional<Image> thumbnail(std::span<const std::uint8_t> bytes, int max_side) = 0;
  // Whether an encoder for the type identifier exists.
  virtual bool can_encode(std::string_view type) = 0;
  // The encoded bytes, or none when finalizing fails. `quality` is for lossy types.
  virtual std::optional<std::vector<std::uint8_t>> encode(const Image& image, std::string_view type,
                                                          double quality) = 0;
};

// PNG and JPEG through libpng and libjpeg (JPEG orientation from its EXIF block).
ImageCodec& system_image_codec();

// Everything the module's operations use; a test replaces what it needs.
struct Environment {
  CoreFunctions core = core_functions();
  base::Clock* clock = &base::real_clock();
  Logger* logger = nullptr;          // none: the system log
  const Strings* strings = nullptr;  // none: the English texts
  Files* files = nullptr;            // none: the file system
  ImageCodec* codec = nullptr;       // none: system_image_codec()
  // A new random UUID in its 36-character text form (any case).
  std::function<std::string()> make_uuid;

  Logger& log() const;
  std::string localized(std::string_view key) const;
  Files& file_system() const;
  ImageCodec& images() const;
  std::string uuid() const;
};

// How an operation of the module fails: with one of its own user texts, or with an error of
// the platform (cancellation, an answer that does not decode, a serialiser or file error),
// whose description the system shows.
struct IntentError {
  enum class Kind { bridge, cancelled, decoding, serialisation, platform };
  Kind kind = Kind::bridge;
  std::string message;

  static IntentError bridge(std::string m) { return {Kind::bridge, std::move(m)}; }
  static IntentError cancelled() { return {Kind::cancelled, "The operation was cancelled."}; }
  bool operator==(const IntentError&) const = default;
};

template <class T>
using Outcome = base::Result<T, IntentError>;

inline base::Err<IntentError> fail(IntentError e) { return {std::move(e)}; }

// What the user reads for an error: a module text through the strings table, else the
// platform's own description.
std::string error_description(const IntentError& e, const Environment& env);

// Waits `d` on the environment's clock; true when the stop signal ended the wait early.
bool sleep_unless_stopped(const Environment& env, std::stop_token stop, std::chrono::nanoseconds d);

}  // namespace TamblorAppIntents

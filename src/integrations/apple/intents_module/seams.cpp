/*
 * Supplies the default services behind an Environment: log, strings, files, image codec and
 * identifiers. Each accessor uses the replacement set in the Environment, if there is one, and
 * otherwise falls back to the platform version, so intent code does not know which it got. Also
 * here are the table of core functions, the wording of errors and a sleep that a stop request cuts
 * short.
 */
#include "integrations/apple/intents_module/seams.h"

#include <syslog.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "base/random.h"
#include "integrations/apple/function_interface.h"

namespace TamblorAppIntents {

namespace {

// A photo larger than this is not read into memory at all.
constexpr std::uintmax_t MAX_PHOTO_FILE_BYTES = 256ull * 1024 * 1024;

class SystemLog : public Logger {
 public:
  void write(LogLevel level, const std::string& line) override {
    // The line is passed as an argument, not as the format, so a percent sign in it is printed as
    // it stands.
    syslog(LOG_USER | (level == LogLevel::error ? LOG_ERR : LOG_INFO), "[com.tamblor.app:AppIntents] %s", line.c_str());
  }
};

class EnglishStrings : public Strings {
 public:
  std::string localized(std::string_view key) const override { return std::string(key); }
};

class FileSystem : public Files {
 public:
  base::Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) override {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return base::err("The file \"" + path.filename().string() + "\" couldn't be read: " + ec.message());
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > MAX_PHOTO_FILE_BYTES) return base::err("The file \"" + path.filename().string() + "\" is too large.");
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::err("The file \"" + path.filename().string() + "\" couldn't be opened.");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file that shrank after its size was taken delivers fewer bytes and is refused, not padded
    // with zeros. An empty file passes with an empty vector.
    if (static_cast<std::uintmax_t>(in.gcount()) != size)
      return base::err("The file \"" + path.filename().string() + "\" couldn't be read.");
    return bytes;
  }
};

std::string random_uuid() {
  std::array<std::uint8_t, 16> b{};
  if (!base::random_bytes(b)) std::abort();  // no id can be made without the generator
  // Sets the version 4 and variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF in
  // byte 8 becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the closing zero.
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace

CoreFunctions core_functions() {
  // The list is positional, so its order must match that of the CoreFunctions members.
  return {tamblor_intents_submit, tamblor_intents_poll, tamblor_intents_free, tamblor_intents_cancel};
}

Logger& Environment::log() const {
  static SystemLog system_log;
  return logger ? *logger : system_log;
}

std::string Environment::localized(std::string_view key) const {
  static const EnglishStrings english;
  return (strings ? *strings : static_cast<const Strings&>(english)).localized(key);
}

Files& Environment::file_system() const {
  static FileSystem fs;
  return files ? *files : fs;
}

ImageCodec& Environment::images() const { return codec ? *codec : system_image_codec(); }

std::string Environment::uuid() const { return make_uuid ? make_uuid() : random_uuid(); }

std::string error_description(const IntentError& e, const Environment& env) {
  // Bridge messages double as string keys; other messages are already finished text.
  return e.kind == IntentError::Kind::bridge ? env.localized(e.message) : e.message;
}

bool sleep_unless_stopped(const Environment& env, std::stop_token stop, std::chrono::nanoseconds d) {
  // The order of these locals matters. At the end the lock is released first, then the callback's
  // destructor waits for a callback still running, which may need `mu`; only then do `cv` and `mu`
  // go away.
  std::mutex mu;
  std::condition_variable cv;
  // Made before the lock is taken: a stop already requested runs the callback at once.
  std::stop_callback wake(stop, [&] {
    std::lock_guard l(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // The callback takes `mu` before notifying, so a stop cannot slip in between the test of the
  // condition and the start of the wait. `env.clock` has no fallback here and must be set.
  env.clock->wait_for(cv, lock, d, [&] { return stop.stop_requested(); });
  // Asks again, so a stop that arrives just as the time runs out is still reported.
  return stop.stop_requested();
}

}  // namespace TamblorAppIntents

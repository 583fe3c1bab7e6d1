/*
 * Loads and saves the desktop settings as one JSON file. Parsing starts from the defaults and
 * applies one member at a time; the first bad value fails the whole document, and loading then
 * answers plain defaults. Saving writes a complete temporary file, flushes it, sets an unusable
 * old file aside and renames the new one into place. load_settings and save_settings take the file
 * system from DesktopState, or the real one when no state is managed.
 */
#include "shell/desktop_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <iostream>

#include "base/json.h"
#include "shell/desktop_state.h"

namespace desktop {

// Gives each save in this process its own number for the temporary file's name, even when saves
// overlap.
std::atomic<std::uint64_t> SAVE_SETTINGS_WRITE_ID{0};

namespace {

using base::json::Json;

// The replace handler substitutes invalid UTF-8, where the default one would throw in the middle
// of a save.
std::string quoted(const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); }

// JSON has no form for infinity or NaN.
std::string number_or_null(double v) { return std::isfinite(v) ? format_settings_number(v) : "null"; }

base::Result<double> read_number(const Json& v, const char* key) {
  if (!v.is_number()) return base::err(std::string("main_window.") + key + ": expected a number");
  return v.get<double>();
}

base::Result<MainWindowRect> parse_rect(const Json& v) {
  MainWindowRect r;
  // The two arrays run in parallel, so their order must agree. It is also the element order of the
  // array form.
  double* fields[] = {&r.x, &r.y, &r.width, &r.height};
  const char* names[] = {"x", "y", "width", "height"};
  if (v.is_array()) {
    if (v.size() != 4) return base::err(std::string("main_window: expected 4 elements"));
    for (int i = 0; i < 4; ++i) {
      auto n = read_number(v[i], names[i]);
      if (!n) return base::err(n.error());
      *fields[i] = *n;
    }
    return r;
  }
  if (!v.is_object()) return base::err(std::string("main_window: expected an object"));
  // All four members are required, while additional ones are ignored.
  for (int i = 0; i < 4; ++i) {
    auto it = v.find(names[i]);
    if (it == v.end()) return base::err(std::string("main_window: missing ") + names[i]);
    auto n = read_number(*it, names[i]);
    if (!n) return base::err(n.error());
    *fields[i] = *n;
  }
  return r;
}

// Two layers of absence: an empty inner optional is a valid "no shortcut", whereas an error means
// the value has the wrong type.
base::Result<std::optional<std::string>> parse_text(const Json& v, const char* key) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return base::err(std::string(key) + ": expected a string or null");
  return std::optional<std::string>(v.get<std::string>());
}

// A key that matches no branch falls through to success, so a file with unknown members stays
// readable.
base::Status apply(DesktopSettings& s, const std::string& key, const Json& v) {
  if (key == "tray_visible" || key == "app_offline") {
    if (!v.is_boolean()) return base::err(key + ": expected true or false");
    (key == "tray_visible" ? s.tray_visible : s.app_offline) = v.get<bool>();
  } else if (key == "environment") {
    if (v.is_null()) {
      s.environment.reset();
    } else {
      auto e = desktop_environment::EnvironmentConfig::from_json(v);
      if (!e) return base::err("environment: " + e.error());
      s.environment = *e;
    }
  } else if (key == "quick_add_shortcut" || key == "tray_shortcut") {
    auto t = parse_text(v, key.c_str());
    if (!t) return base::err(t.error());
    (key == "quick_add_shortcut" ? s.quick_add_shortcut : s.tray_shortcut) = *t;
  } else if (key == "main_window") {
    if (v.is_null()) {
      s.main_window.reset();
    } else {
      auto r = parse_rect(v);
      if (!r) return base::err(r.error());
      s.main_window = *r;
    }
  }
  return {};
}

// The order is part of the array format: element i is applied as KEYS[i], so moving an entry
// changes how such files are read.
constexpr const char* KEYS[] = {"tray_visible",       "app_offline",   "environment",
                                "quick_add_shortcut", "tray_shortcut", "main_window"};

// Tells the save whether the current file may be replaced. A missing file is usable with exists
// false; one that fails to read for another reason is unusable with exists true.
bool is_usable(base::FileSystem& fs, const std::filesystem::path& path, bool& exists) {
  auto text = fs.read_file(path);
  if (!text) {
    exists = text.error().err_no != ENOENT;
    return !exists;
  }
  exists = true;
  // Uses the same parser as loading, so a file counts as unusable exactly when loading it would
  // have fallen back to the defaults.
  return DesktopSettings::parse(*text).ok();
}

}  // namespace

// Writes the shortest text that reads back as the same double, and keeps it recognisable as a
// floating-point number: 800 becomes "800.0", 12.5 stays "12.5".
std::string format_settings_number(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, res.ptr);
  // Drops the plus sign of an exponent, so "1e+20" becomes "1e20".
  if (auto e = out.find("e+"); e != std::string::npos) out.erase(e + 1, 1);
  // The "e" keeps ".0" off exponent forms, and the "n" keeps it off "inf" and "nan".
  if (out.find_first_of(".en") == std::string::npos) out += ".0";
  return out;
}

// Assembled by hand, which fixes the member order, the indentation and the number format. Absent
// optional values are written as null, which apply turns back into absent ones.
std::string DesktopSettings::to_json() const {
  std::string out = "{\n";
  out += "  \"tray_visible\": " + std::string(tray_visible ? "true" : "false") + ",\n";
  out += "  \"app_offline\": " + std::string(app_offline ? "true" : "false") + ",\n";
  out += "  \"environment\": ";
  if (environment) {
    out += "{\n    \"environment\": " + quoted(environment->environment) +
           ",\n    \"localUrl\": " + quoted(environment->localUrl) + "\n  }";
  } else {
    out += "null";
  }
  out += ",\n  \"quick_add_shortcut\": " + (quick_add_shortcut ? quoted(*quick_add_shortcut) : "null");
  out += ",\n  \"tray_shortcut\": " + (tray_shortcut ? quoted(*tray_shortcut) : "null");
  out += ",\n  \"main_window\": ";
  if (main_window) {
    out += "{\n    \"x\": " + number_or_null(main_window->x) + ",\n    \"y\": " + number_or_null(main_window->y) +
           ",\n    \"width\": " + number_or_null(main_window->width) +
           ",\n    \"height\": " + number_or_null(main_window->height) + "\n  }";
  } else {
    out += "null";
  }
  out += "\n}";
  return out;
}

base::Result<DesktopSettings> DesktopSettings::parse(std::string_view text) {
  base::json::ParseOptions options;
  // A repeated key is an error here, so neither of its values silently wins.
  options.reject_duplicate_keys = true;
  auto doc = base::json::parse(text, options);
  if (!doc) return base::err(doc.error());
  DesktopSettings s;
  if (doc->is_array()) {
    // The array form must supply every setting, whereas an object may omit some and leave them at
    // their defaults.
    if (doc->size() != std::size(KEYS)) return base::err(std::string("expected 6 elements"));
    for (std::size_t i = 0; i < std::size(KEYS); ++i) {
      if (auto st = apply(s, KEYS[i], (*doc)[i]); !st) return base::err(st.error());
    }
    return s;
  }
  if (!doc->is_object()) return base::err(std::string("expected an object"));
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (auto st = apply(s, it.key(), it.value()); !st) return base::err(st.error());
  }
  return s;
}

std::optional<std::filesystem::path> settings_path(const fw::App& app) {
  auto dir = app.config_dir();
  if (!dir) return std::nullopt;
  return *dir / SETTINGS_FILE_NAME;
}

// Never reports why it fell back: no path, an unreadable file and bad contents all give the
// defaults, and no partly applied settings are returned.
DesktopSettings load_settings_from(base::FileSystem& fs, const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  auto text = fs.read_file(*path);
  if (!text) return {};
  auto parsed = DesktopSettings::parse(*text);
  if (!parsed) return {};
  return *parsed;
}

base::Status save_settings_to(base::FileSystem& fs, const std::optional<std::filesystem::path>& path,
                              const DesktopSettings& settings, long pid) {
  if (!path) return base::err(std::string("无法定位配置目录"));
  const auto dir = path->parent_path();
  if (auto st = fs.create_directories(dir, 0777); !st) return base::err("创建配置目录失败: " + st.error().message);

  const std::uint64_t n = SAVE_SETTINGS_WRITE_ID.fetch_add(1);
  // The temporary file sits in the target's own directory, so the final rename stays within one
  // file system. With pid 4242 and counter 0 the name ends in ".4242.0.tmp".
  const auto temp =
      dir / (std::string(SETTINGS_FILE_NAME) + "." + std::to_string(pid) + "." + std::to_string(n) + ".tmp");

  int fd = -1;
  // Captures fd by reference, so one handler serves every stage: while fd is -1 there is nothing
  // to close.
  auto fail = [&](const base::FsError& e) {
    if (fd >= 0) (void)fs.close(fd);
    (void)fs.unlink(temp);
    return base::err("写入设置失败: " + e.message);
  };

  // O_EXCL makes the open fail if the name is already taken, so this never writes into an existing
  // file.
  auto opened = fs.open(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!opened) return fail(opened.error());
  fd = *opened;
  if (auto st = fs.write_all(fd, settings.to_json()); !st) return fail(st.error());
  // Must come before the rename; otherwise a crash could leave the settings name pointing at
  // contents that never reached the disk.
  if (auto st = fs.fsync(fd); !st) return fail(st.error());

  // A file that could not be read was read as the defaults; replacing it would lose what
  // the user had, so it is kept beside the new one (one copy, replaced by a later one).
  bool exists = false;
  // is_usable has to be the left operand, because it sets the exists flag that the right one
  // tests.
  if (!is_usable(fs, *path, exists) && exists) {
    const auto kept = std::filesystem::path(path->string() + UNREADABLE_SUFFIX);
    // If the old file can't be set aside, the save ends here and leaves it in place.
    if (auto st = fs.rename(*path, kept); !st) return fail(st.error());
    std::cerr << "无法读取的设置文件已保留为: " << kept.string() << "\n";
  }

  // Replaces the target in one step, so a reader sees either the old file or the complete new one.
  if (auto st = fs.rename(temp, *path); !st) return fail(st.error());
  (void)fs.close(fd);
  return {};
}

DesktopSettings load_settings(const fw::App& app) {
  auto* state = app.try_state<DesktopState>();
  return load_settings_from(state ? *state->fs : base::real_fs(), settings_path(app));
}

base::Status save_settings(const fw::App& app, const DesktopSettings& settings) {
  auto* state = app.try_state<DesktopState>();
  // A nonzero pid in the state takes precedence; zero or no state means the id of the running
  // process.
  const long pid = state && state->pid != 0 ? state->pid : static_cast<long>(::getpid());
  return save_settings_to(state ? *state->fs : base::real_fs(), settings_path(app), settings, pid);
}

}  // namespace desktop

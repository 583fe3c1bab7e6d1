/*
 * Turns shortcut text into a canonical modifier-and-key form, keeps the list of registered global
 * shortcuts, passes opener and clipboard calls to the backend, and defines the built-in plug-ins
 * behind small factory functions. A page command reaches a plug-in's invoke, which reads its
 * arguments from the call body, calls the matching application facility and answers through the
 * call's reply. Invoke returns false only for a command the plug-in does not know; a known command
 * that fails still returns true and rejects the reply. The shortcut plug-in takes no page
 * commands: it installs its handler during setup and releases the registrations on exit.
 */
#include "framework/plugins.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "framework/app_core.h"
#include "framework/scripts.h"

namespace fw {

using json = nlohmann::ordered_json;

// ---- Shortcut --------------------------------------------------------------------------------

namespace {
// Upper-cases byte by byte. The cast to unsigned char is needed because toupper is undefined for
// negative values, which plain char can hold for non-ASCII bytes.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Canonical key names, looked up by their upper-case spelling.
std::optional<std::string> canonical_key(std::string_view text) {
  std::string u = upper(text);
  if (u.size() == 1 && ((u[0] >= 'A' && u[0] <= 'Z') || (u[0] >= '0' && u[0] <= '9'))) return u;
  // The long forms lose their prefix, so "KeyK" gives "K" and, below, "Digit5" gives "5": both
  // spellings of a key end up equal.
  if (u.size() == 4 && u.rfind("KEY", 0) == 0 && u[3] >= 'A' && u[3] <= 'Z') return u.substr(3);
  if (u.size() == 6 && u.rfind("DIGIT", 0) == 0 && u[5] >= '0' && u[5] <= '9') return u.substr(5);
  // A lone "F" was already taken as a letter above, so this sees only F plus one or two
  // characters. No name in the table below has that shape, so a failure here can return at once.
  if (u.size() >= 2 && u.size() <= 3 && u[0] == 'F') {
    int n = 0;
    for (std::size_t i = 1; i < u.size(); ++i) {
      if (u[i] < '0' || u[i] > '9') return std::nullopt;
      n = n * 10 + (u[i] - '0');
    }
    // The name is rebuilt from the number, which drops a leading zero: "F05" gives n = 5 and "F5".
    // "F0" and "F25" fall outside the range and are refused.
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  // Keys on the left must be upper case, since they are compared with the upper-cased input.
  // Several spellings may share one result on the right, and that result is what equality,
  // to_string and id work with.
  static const std::pair<const char*, const char*> named[] = {
      {"SPACE", "Space"},
      {"ENTER", "Enter"},
      {"RETURN", "Enter"},
      {"ESCAPE", "Escape"},
      {"ESC", "Escape"},
      {"TAB", "Tab"},
      {"BACKSPACE", "Backspace"},
      {"DELETE", "Delete"},
      {"INSERT", "Insert"},
      {"HOME", "Home"},
      {"END", "End"},
      {"PAGEUP", "PageUp"},
      {"PAGEDOWN", "PageDown"},
      {"UP", "ArrowUp"},
      {"ARROWUP", "ArrowUp"},
      {"DOWN", "ArrowDown"},
      {"ARROWDOWN", "ArrowDown"},
      {"LEFT", "ArrowLeft"},
      {"ARROWLEFT", "ArrowLeft"},
      {"RIGHT", "ArrowRight"},
      {"ARROWRIGHT", "ArrowRight"},
      {"MINUS", "Minus"},
      {"-", "Minus"},
      {"EQUAL", "Equal"},
      {"=", "Equal"},
      {"COMMA", "Comma"},
      {",", "Comma"},
      {"PERIOD", "Period"},
      {".", "Period"},
      {"SLASH", "Slash"},
      {"/", "Slash"},
      {"SEMICOLON", "Semicolon"},
      {";", "Semicolon"},
      {"QUOTE", "Quote"},
      {"'", "Quote"},
      {"BACKQUOTE", "Backquote"},
      {"`", "Backquote"},
      {"BRACKETLEFT", "BracketLeft"},
      {"[", "BracketLeft"},
      {"BRACKETRIGHT", "BracketRight"},
      {"]", "BracketRight"},
      {"BACKSLASH", "Backslash"},
      {"\\", "Backslash"},
  };
  for (auto& [k, v] : named)
    if (u == k) return std::string(v);
  return std::nullopt;
}
}  // namespace

// Splits at each "+", reads every part but the last as a modifier and the last as the key. For
// example "cmd+shift+k" sets kSuper and kShift with key "K", which to_string writes as
// "Super+Shift+K". Case and spaces around a part do not matter; an unknown or empty part fails the
// whole text.
base::Result<Shortcut> Shortcut::parse(std::string_view text) {
  if (text.size() > MAX_TEXT) return base::err("a shortcut longer than " + std::to_string(MAX_TEXT) + " bytes");
  Shortcut s;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto plus = text.find('+', start);
    // A trailing "+" after a separator names the plus key itself; we do not support it.
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Empty text still yields one empty part, so without this check it would get the less clear
  // "empty part" message from the loop.
  if (text.empty()) return base::err("an empty shortcut");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view raw = parts[i];
    while (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
    while (!raw.empty() && raw.back() == ' ') raw.remove_suffix(1);
    // This also refuses "Ctrl++", which splits into "Ctrl" and two empty parts.
    if (raw.empty()) return base::err("the shortcut \"" + std::string(text) + "\" has an empty part");
    std::string u = upper(raw);
    if (i + 1 < parts.size()) {
      uint32_t m = 0;
      if (u == "SHIFT")
        m = kShift;
      else if (u == "CTRL" || u == "CONTROL" || u == "CMDORCTRL" || u == "CMDORCONTROL" || u == "COMMANDORCONTROL" ||
               u == "COMMANDORCTRL")
        m = kControl;
      else if (u == "ALT" || u == "OPTION")
        m = kAlt;
      else if (u == "SUPER" || u == "META" || u == "CMD" || u == "COMMAND")
        m = kSuper;
      else
        return base::err("the shortcut \"" + std::string(text) + "\" has an unknown modifier \"" + std::string(raw) +
                         "\"");
      // Modifiers are combined as bits, so their order and repeats make no difference:
      // "Ctrl+Control+A" equals "Ctrl+A".
      s.modifiers |= m;
    } else {
      auto key = canonical_key(raw);
      if (!key)
        return base::err("the shortcut \"" + std::string(text) + "\" has an unknown key \"" + std::string(raw) + "\"");
      s.key = *key;
    }
  }
  return s;
}

// Writes modifiers in a fixed order whatever order the user typed. The id is hashed from this
// text, so changing the order or a name here changes the ids.
std::string Shortcut::to_string() const {
  std::string out;
  if (modifiers & kSuper) out += "Super+";
  if (modifiers & kControl) out += "Control+";
  if (modifiers & kAlt) out += "Alt+";
  if (modifiers & kShift) out += "Shift+";
  return out + key;
}

uint32_t Shortcut::id() const {
  uint32_t h = 2166136261u;  // FNV-1a of the canonical text
  // The cast keeps the byte from being sign-extended before the xor; the multiplication wraps
  // modulo 2^32, as unsigned arithmetic does. Equal shortcuts get equal ids, but a 32-bit hash
  // cannot promise that different ones differ.
  for (char c : to_string()) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

base::Status GlobalShortcuts::register_shortcut(const Shortcut& s) {
  if (is_registered(s)) return base::err("the shortcut " + s.to_string() + " is already registered");
  // The backend goes first and the shortcut is recorded only on success, so the list never names
  // one the backend refused.
  if (auto st = backend_.register_shortcut(s); !st) return st;
  registered_.push_back(s);
  return {};
}
base::Status GlobalShortcuts::unregister(const Shortcut& s) {
  if (!is_registered(s)) return base::err("the shortcut " + s.to_string() + " is not registered");
  backend_.unregister_shortcut(s);
  std::erase(registered_, s);
  return {};
}
// Calling this with nothing registered does nothing, so it can be repeated.
void GlobalShortcuts::unregister_all() {
  for (auto& s : registered_) backend_.unregister_shortcut(s);
  registered_.clear();
}
bool GlobalShortcuts::is_registered(const Shortcut& s) const {
  return std::find(registered_.begin(), registered_.end(), s) != registered_.end();
}

base::Status Opener::open_url(const std::string& url, const std::optional<std::string>& with) {
  return backend_.open_url(url, with);
}
base::Status Opener::reveal(const std::filesystem::path& path) { return backend_.reveal(path); }

base::Result<std::string> Clipboard::read_text() { return backend_.clipboard_read_text(); }
base::Status Clipboard::write_text(std::string text) { return backend_.clipboard_write_text(std::move(text)); }
base::Result<ClipboardImage> Clipboard::read_image() { return backend_.clipboard_read_image(); }
base::Status Clipboard::write_image(ClipboardImage image) { return backend_.clipboard_write_image(std::move(image)); }
base::Status Clipboard::clear() { return backend_.clipboard_clear(); }

// ---- plug-ins ------------------------------------------------------------------------------

namespace {

// Looks up one argument in a JSON object body. Null comes back when the body holds another type,
// is not an object, lacks the key or has an explicit null there, so callers treat all of these as
// "not given". The pointer refers into the call's body and must not outlive it.
const json* arg(const Invoke& inv, const char* key) {
  const auto* obj = std::get_if<json>(&inv.body);
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() || it->is_null() ? nullptr : &*it;
}

// Answers a command that has no result value: success becomes null, failure the error text.
void answer(const Reply& r, const base::Status& st) {
  if (st)
    r.resolve(nullptr);
  else
    r.reject(st.error());
}

class ClipboardPlugin final : public Plugin {
 public:
  std::string name() const override { return "clipboard-manager"; }
  bool invoke(App& app, std::string_view cmd, Invoke& inv) override {
    auto& cb = app.clipboard();
    if (cmd == "read_text") {
      auto t = cb.read_text();
      if (t)
        inv.reply.resolve(*t);
      else
        inv.reply.reject(t.error());
    } else if (cmd == "write_text") {
      const json* text = arg(inv, "text");
      if (!text || !text->is_string())
        inv.reply.reject("invalid args `text` for command `write_text`: expected a string");
      else
        answer(inv.reply, cb.write_text(text->get<std::string>()));
    } else if (cmd == "read_image") {
      auto img = cb.read_image();
      if (!img)
        inv.reply.reject(img.error());
      else
        inv.reply.resolve(json{{"width", img->width}, {"height", img->height}, {"rgba", img->rgba}});
    } else if (cmd == "clear") {
      answer(inv.reply, cb.clear());
    } else {
      return false;
    }
    return true;
  }
};

class UpdaterPlugin final : public Plugin {
 public:
  std::string name() const override { return "updater"; }
  bool invoke(App&, std::string_view cmd, Invoke& inv) override {
    // The known updater commands get a clear rejection; other names return false and so fail as
    // not found.
    if (cmd != "check" && cmd != "download" && cmd != "download_and_install" && cmd != "install") return false;
    inv.reply.reject("the updater is not available in this build");
    return true;
  }
};

class ProcessPlugin final : public Plugin {
 public:
  std::string name() const override { return "process"; }
  bool invoke(App& app, std::string_view cmd, Invoke& inv) override {
    if (cmd == "restart") {
      app.request_restart();
      answer_unless_exiting(app, inv.reply);
      return true;
    }
    if (cmd == "exit") {
      const json* code = arg(inv, "code");
      // A missing, null or non-integer code exits with 0; a JSON number such as 3.0 is not an
      // integer here.
      app.request_exit(code && code->is_number_integer() ? code->get<int>() : 0);
      answer_unless_exiting(app, inv.reply);
      return true;
    }
    return false;
  }

 private:
  // Runs after the exit request (both are queued): when the application goes, the page is
  // never answered (the reply is held until the windows are gone, so it cannot fail the
  // call); when a handler kept it running, the call answers null.
  static void answer_unless_exiting(App& app, Reply reply) {
    // The lambda is mutable so that the reply can be moved on into the blocking task below.
    app.loop().post([app, reply = std::move(reply)]() mutable {
      if (!detail::core_of(app).exiting) {
        reply.resolve(nullptr);
        return;
      }
      app.blocking().spawn([reply = std::move(reply)](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate is always false, so only a stop request ends this wait; until then the
        // task keeps the reply alive and occupies its thread. The mutex and condition variable are
        // local because nobody else signals them.
        cv.wait(lock, stop, [] { return false; });
      });
    });
  }
};

class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(OpenerOptions o) : options_(std::move(o)) {}
  std::string name() const override { return "opener"; }
  std::vector<std::string> init_scripts() const override {
    if (!options_.link_click_script) return {};
    return {detail::kLinkClickScript};
  }
  bool invoke(App& app, std::string_view cmd, Invoke& inv) override {
    if (cmd == "open_url") {
      const json* url = arg(inv, "url");
      if (!url || !url->is_string()) {
        inv.reply.reject("invalid args `url` for command `open_url`: expected a string");
        return true;
      }
      std::optional<std::string> with;
      if (const json* w = arg(inv, "with"); w && w->is_string()) with = w->get<std::string>();
      // The check sees the same URL and "with" value that are then opened, and must pass before
      // anything is opened. Without a check, every string URL goes to the opener.
      if (options_.check_url) {
        if (auto st = options_.check_url(app, url->get<std::string>(), with); !st) {
          inv.reply.reject(st.error());
          return true;
        }
      }
      answer(inv.reply, app.opener().open_url(url->get<std::string>(), with));
      return true;
    }
    if (cmd == "reveal_item_in_dir") {
      const json* paths = arg(inv, "paths");
      // "paths" wins when both are given; either name accepts a single string or an array.
      if (!paths) paths = arg(inv, "path");
      std::vector<std::string> list;
      if (paths && paths->is_string())
        list.push_back(paths->get<std::string>());
      else if (paths && paths->is_array())
        for (auto& p : *paths)
          if (p.is_string()) list.push_back(p.get<std::string>());
      // Array entries that are not strings are skipped, so this rejects only when no string is
      // left.
      if (list.empty()) {
        inv.reply.reject("invalid args `paths` for command `reveal_item_in_dir`: expected paths");
        return true;
      }
      // Paths are revealed in order and the first failure ends the call, with earlier paths
      // already revealed.
      for (auto& p : list)
        if (auto st = app.opener().reveal(p); !st) {
          inv.reply.reject(st.error());
          return true;
        }
      inv.reply.resolve(nullptr);
      return true;
    }
    return false;
  }

 private:
  OpenerOptions options_;
};

// Provides only its name: it inherits the default invoke, so any page command sent to it fails as
// not found.
class PositionerPlugin final : public Plugin {
 public:
  std::string name() const override { return "positioner"; }
};

class ShortcutPlugin final : public Plugin {
 public:
  explicit ShortcutPlugin(ShortcutHandler h) : handler_(std::move(h)) {}
  std::string name() const override { return "global-shortcut"; }
  base::Status setup(App& app) override;
  // Releases every shortcut still registered with the application, whoever registered it.
  void on_exit(App& app) override { app.global_shortcuts().unregister_all(); }

 private:
  ShortcutHandler handler_;
};

}  // namespace

// Defined here: it reaches the application's core to install the handler.
base::Status ShortcutPlugin::setup(App& app) {
  // The handler is moved out, so setup can hand it over only once per plug-in object.
  detail::core_of(app).shortcut_handler = std::move(handler_);
  return {};
}

std::unique_ptr<Plugin> clipboard() { return std::make_unique<ClipboardPlugin>(); }
std::unique_ptr<Plugin> updater() { return std::make_unique<UpdaterPlugin>(); }
std::unique_ptr<Plugin> process() { return std::make_unique<ProcessPlugin>(); }
std::unique_ptr<Plugin> opener(OpenerOptions options) { return std::make_unique<OpenerPlugin>(std::move(options)); }
std::unique_ptr<Plugin> positioner() { return std::make_unique<PositionerPlugin>(); }
std::unique_ptr<Plugin> global_shortcut(ShortcutHandler handler) {
  return std::make_unique<ShortcutPlugin>(std::move(handler));
}

}  // namespace fw

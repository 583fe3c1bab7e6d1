// The framework's plug-ins and their native sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/plugin.h"

namespace fw {

class App;
class Backend;

// ---- single-instance activation --------------------------------------------------------

struct SingleInstanceOptions {
  // Folder of the socket, used as given. Default: a folder of this user's alone, checked for
  // its owner and mode before use (see single_instance_socket_path).
  std::optional<std::filesystem::path> socket_dir;
  // Called once, during set-up, when this launch holds the instance (it listens on the
  // socket): no other launch of this user that found the same socket runs beside it. A
  // launch that hands over, or runs with the activation off, never calls it.
  std::function<void(App&)> when_held;
};

// Called on a task-pool worker, one hand-over at a time: the later launch's argv (program
// path first) and working directory.
using SecondInstanceHandler = std::function<void(App&, std::vector<std::string> argv, std::string cwd)>;

// The identifier with "." and "-" turned into "_", + "_si.sock", in the folder of the options;
// by default in $XDG_RUNTIME_DIR when that is a private folder of this user (a directory it
// owns, mode 0700 or tighter), else in "/tmp/" + that name + "-" + the user id, a folder the
// launch makes 0700 and uses only when it is a private folder of this user.
std::filesystem::path single_instance_socket_path(std::string_view identifier,
                                                  const SingleInstanceOptions& options = {});

// A launch that finds a live instance of the same user hands over its argv and working
// directory and ends with exit status 0. Otherwise it listens. A socket path owned by
// another user is never connected to nor removed; peers of another user are refused. A
// default folder that is not private to this user turns the activation off (the
// application still starts, and says so on stderr).
std::unique_ptr<Plugin> single_instance(SecondInstanceHandler handler, SingleInstanceOptions options = {});

// ---- global shortcuts -------------------------------------------------------------------

enum Modifier : uint32_t { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

struct Shortcut {
  uint32_t modifiers = 0;
  std::string key;  // canonical: "A".."Z", "0".."9", "F1".."F24", "Space", "Enter", "Escape", ...

  // "CmdOrCtrl+Alt+Shift+K"-style text; modifiers in any order and case. A text longer than
  // MAX_TEXT is refused before it is read.
  static base::Result<Shortcut> parse(std::string_view text);
  // Far more than any combination needs ("CommandOrControl+Option+Shift+Super+ArrowRight" is 46).
  static constexpr std::size_t MAX_TEXT = 256;
  // Canonical text: modifiers in the order Super, Control, Alt, Shift, then the key.
  std::string to_string() const;
  // A stable id of the shortcut.
  uint32_t id() const;
  bool operator==(const Shortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
  uint32_t id = 0;
  ShortcutState state = ShortcutState::Pressed;
};

// main: each press and each release of a registered shortcut.
using ShortcutHandler = std::function<void(App&, const Shortcut&, const ShortcutEvent&)>;

// main
class GlobalShortcuts {
 public:
  explicit GlobalShortcuts(Backend& backend) : backend_(backend) {}
  // An error when it is registered already or the system refuses it.
  base::Status register_shortcut(const Shortcut& shortcut);
  base::Status unregister(const Shortcut& shortcut);
  void unregister_all();
  bool is_registered(const Shortcut& shortcut) const;
  std::vector<Shortcut> registered() const { return registered_; }

 private:
  Backend& backend_;
  std::vector<Shortcut> registered_;
};

// ---- opener, clipboard --------------------------------------------------------------------

// main
class Opener {
 public:
  explicit Opener(Backend& backend) : backend_(backend) {}
  // Opens `url` with the system's handler (or the named application).
  base::Status open_url(const std::string& url, const std::optional<std::string>& with = std::nullopt);
  // Shows the file in the system's file manager.
  base::Status reveal(const std::filesystem::path& path);

 private:
  Backend& backend_;
};

struct ClipboardImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// main
class Clipboard {
 public:
  explicit Clipboard(Backend& backend) : backend_(backend) {}
  base::Result<std::string> read_text();
  base::Status write_text(std::string text);
  base::Result<ClipboardImage> read_image();
  base::Status write_image(ClipboardImage image);
  base::Status clear();

 private:
  Backend& backend_;
};

// ---- the plug-ins ---------------------------------------------------------------------------

// main: the product's check of a URL a page asks to open (its URL scope); an error refuses
// the call with that text and nothing opens.
using OpenUrlCheck = std::function<base::Status(App&, const std::string& url, const std::optional<std::string>& with)>;

struct OpenerOptions {
  bool link_click_script = true;  // adds the script that opens qualifying link clicks
  OpenUrlCheck check_url;         // none: pages may open any URL
};

std::unique_ptr<Plugin> clipboard();                         // "clipboard-manager"
std::unique_ptr<Plugin> updater();                           // "updater": answers an error until self-update exists
std::unique_ptr<Plugin> process();                           // "process": restart, exit
std::unique_ptr<Plugin> opener(OpenerOptions options = {});  // "opener"
std::unique_ptr<Plugin> positioner();                        // "positioner"
// "window-state": saves size, position, maximised, visible, decorations and full-screen state
// of every window not on `deny_list` in "window-state.json" of the configuration folder and
// restores them when a window of that label is built again.
std::unique_ptr<Plugin> window_state(std::vector<std::string> deny_list);
std::unique_ptr<Plugin> global_shortcut(ShortcutHandler handler);  // "global-shortcut"

}  // namespace fw

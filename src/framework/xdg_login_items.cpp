// Launch at login on a Linux desktop: an XDG autostart entry that starts the program with
// "--background", so the launch is told apart from one the user made.
#include <cerrno>
#include <string>

#include "base/atomic_file.h"
#include "base/fs.h"
#include "framework/desktop_platform.h"

namespace fw {

namespace {

// The program path as one quoted argument of an Exec key: inside the quotes '"', '`', '$'
// and '\' take a backslash, then the value's own escaping doubles every backslash, and a
// '%' is doubled so it is never read as a field code.
std::optional<std::string> exec_argument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

// A name on one line, without characters the entry format would misread.
std::string entry_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r') continue;
    if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

class XdgLoginItems final : public LoginItems {
 public:
  XdgLoginItems(std::optional<std::filesystem::path> config_home, std::string identifier, std::string name,
                std::optional<std::filesystem::path> executable)
      : config_home_(std::move(config_home)),
        identifier_(std::move(identifier)),
        name_(std::move(name)),
        executable_(std::move(executable)) {}

  int status() override {
    auto path = entry_path();
    if (!path) return static_cast<int>(LoginItemStatus::NotFound);
    auto text = base::real_fs().read_file(*path, 1 << 20);
    if (!text) return static_cast<int>(LoginItemStatus::NotRegistered);
    // An entry the user switched off in the desktop's own settings counts as off.
    for (std::string_view line :
         {std::string_view("Hidden=true"), std::string_view("X-GNOME-Autostart-enabled=false")}) {
      if (contains_line(*text, line)) return static_cast<int>(LoginItemStatus::NotRegistered);
    }
    return static_cast<int>(LoginItemStatus::Enabled);
  }

  base::Status register_item() override {
    auto path = entry_path();
    if (!path) return base::err(std::string("no configuration folder or program path for the autostart entry"));
    auto exec = exec_argument(executable_->string());
    if (!exec) return base::err(std::string("the program path cannot be written into an autostart entry"));
    std::string text = "[Desktop Entry]\nType=Application\nName=" + entry_value(name_) + "\nExec=" + *exec +
                       " --background\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    auto& fs = base::real_fs();
    if (auto st = fs.create_directories(path->parent_path()); !st) return base::err(st.error().text());
    base::AtomicWriteOptions options;
    options.mode = 0644;
    if (auto st = base::write_file_atomic(fs, *path, text, options); !st) return base::err(st.error().text());
    return {};
  }

  base::Status unregister_item() override {
    auto path = entry_path();
    if (!path) return base::err(std::string("no configuration folder for the autostart entry"));
    auto st = base::real_fs().unlink(*path);
    if (!st && st.error().err_no != ENOENT) return base::err(st.error().text());
    return {};
  }

  // The desktops have no one settings pane for autostart entries.
  void open_settings() override {}

 private:
  std::optional<std::filesystem::path> entry_path() const {
    if (!config_home_ || !executable_ || identifier_.empty()) return std::nullopt;
    return *config_home_ / "autostart" / (identifier_ + ".desktop");
  }

  static bool contains_line(const std::string& text, std::string_view line) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (std::string_view(text).substr(start, end - start) == line) return true;
      start = end + 1;
    }
    return false;
  }

  std::optional<std::filesystem::path> config_home_;
  std::string identifier_;
  std::string name_;
  std::optional<std::filesystem::path> executable_;
};

}  // namespace

std::unique_ptr<LoginItems> xdg_login_items(std::optional<std::filesystem::path> config_home, std::string identifier,
                                            std::string name, std::optional<std::filesystem::path> executable) {
  return std::make_unique<XdgLoginItems>(std::move(config_home), std::move(identifier), std::move(name),
                                         std::move(executable));
}

}  // namespace fw

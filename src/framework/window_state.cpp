// Window-state persistence: size, position, maximised, visible, decorations and full-screen
// state of every window not on the deny list, kept in "window-state.json" of the
// configuration folder. All hooks run on the main thread.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json.h"
#include "framework/app.h"
#include "framework/plugins.h"

namespace fw {

namespace {
using json = nlohmann::ordered_json;

// The defaults are also what load() leaves for a missing or mistyped key. An entry {"x": 10} comes
// back visible and decorated with a width of 0, and on_window_created then leaves the size alone.
struct Saved {
  Rect geometry;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool fullscreen = false;
};

// Writes `text` to a temporary file beside `path`, flushes it to disk, then renames it over
// `path`, so a crash leaves either the old file or the new one.
base::Status write_atomically(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return base::err("cannot create " + path.parent_path().string() + ": " + ec.message());
  // The temporary file sits in the same folder because rename replaces a file in one step only
  // within one file system.
  auto tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::err("cannot write " + tmp.string());
  std::size_t off = 0;
  // write may take fewer bytes than asked. Of 100 bytes, 60 may go out first; off is then 60 and
  // the next round offers the remaining 40.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::err("cannot write " + tmp.string());
    }
    off += static_cast<std::size_t>(n);
  }
  // The flush comes before the rename, otherwise the new name could reach the disk ahead of its
  // contents.
  bool ok = ::fsync(fd) == 0;
  // close stands left of && so that the descriptor is released even when fsync failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return base::err("cannot replace " + path.string());
  }
  return {};
}

class WindowStatePlugin final : public Plugin {
 public:
  explicit WindowStatePlugin(std::vector<std::string> deny) : deny_(std::move(deny)) {}
  std::string name() const override { return "window-state"; }

  // Without a configuration folder setup still succeeds: path_ stays empty, which save() takes as
  // the sign to write nothing.
  base::Status setup(App& app) override {
    auto dir = app.config_dir();
    if (!dir) {
      std::fprintf(stderr, "window state will not be kept: %s\n", dir.error().c_str());
      return {};
    }
    path_ = *dir / "window-state.json";
    load();
    return {};
  }

  void on_window_created(App&, Window& w) override {
    if (denied(w.label())) return;
    auto it = saved_.find(w.label());
    if (it == saved_.end()) return;
    // A copy, so the values applied below do not depend on the map entry staying unchanged.
    const Saved s = it->second;
    restoring_ = true;  // the changes below raise events that must not overwrite what we restore
    if (s.geometry.width > 0 && s.geometry.height > 0) (void)w.set_size(s.geometry.width, s.geometry.height);
    (void)w.set_position(s.geometry.x, s.geometry.y);
    if (w.is_decorated().ok() && *w.is_decorated() != s.decorations) (void)w.set_decorations(s.decorations);
    // Maximising and full screen come after size and position, so the plain rectangle is set first
    // and these states are laid over it.
    if (s.maximized) (void)w.maximize();
    if (s.fullscreen) (void)w.set_fullscreen(true);
    if (!s.visible) (void)w.hide();
    restoring_ = false;
  }

  // Moves, resizes and close requests only update saved_ in memory. The disk is written when a
  // window is destroyed and at exit, so a drag with many Moved events costs no file writes.
  void on_window_event(App&, Window& w, const WindowEvent& ev) override {
    if (restoring_ || denied(w.label())) return;
    switch (ev.kind) {
      case WindowEventKind::Moved:
      case WindowEventKind::Resized:
      case WindowEventKind::CloseRequested: snapshot(w); break;
      case WindowEventKind::Destroyed:
        snapshot(w);
        save();
        break;
      default: break;
    }
  }

  void on_exit(App& app) override {
    for (auto& w : app.windows())
      if (!denied(w.label())) snapshot(w);
    save();
  }

 private:
  bool denied(const std::string& label) const { return std::find(deny_.begin(), deny_.end(), label) != deny_.end(); }

  void snapshot(Window& w) {
    auto g = w.geometry();
    // A window that can no longer tell its geometry keeps its previous entry, which matters for
    // Destroyed, where the handle may answer errors.
    if (!g) return;
    Saved s;
    s.geometry = *g;
    s.maximized = w.is_maximized().ok() && *w.is_maximized();
    s.visible = w.is_visible().ok() && *w.is_visible();
    // When the query fails, decorations count as on, while the three other flags fall back to
    // false.
    s.decorations = !w.is_decorated().ok() || *w.is_decorated();
    s.fullscreen = w.is_fullscreen().ok() && *w.is_fullscreen();
    saved_[w.label()] = s;
    dirty_ = true;
  }

  void load() {
    std::ifstream in(path_);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    // Another program may have written the file: read by its length, nested at most 128 deep.
    auto parsed = base::json::parse(ss.str());
    // A failed parse becomes a null document, so one is_object test covers both broken text and
    // JSON of another shape.
    json doc = parsed ? std::move(*parsed) : json();
    if (!doc.is_object()) {
      std::fprintf(stderr, "ignoring an unreadable window-state file %s\n", path_.c_str());
      return;
    }
    for (auto& item : doc.items()) {
      const std::string& label = item.key();
      json& v = item.value();
      if (!v.is_object() || denied(label)) continue;
      Saved s;
      auto num = [&](const char* k, double& out) {
        // contains goes first because operator[] on a mutable object would insert the missing key.
        if (v.contains(k) && v[k].is_number()) out = v[k].get<double>();
      };
      auto flag = [&](const char* k, bool& out) {
        if (v.contains(k) && v[k].is_boolean()) out = v[k].get<bool>();
      };
      num("x", s.geometry.x);
      num("y", s.geometry.y);
      num("width", s.geometry.width);
      num("height", s.geometry.height);
      flag("maximized", s.maximized);
      flag("visible", s.visible);
      flag("decorations", s.decorations);
      flag("fullscreen", s.fullscreen);
      saved_[label] = s;
    }
  }

  void save() {
    if (!dirty_ || path_.empty()) return;
    json doc = json::object();
    // saved_ also holds entries loaded for windows not opened in this run, so their state survives
    // the rewrite.
    for (auto& [label, s] : saved_) {
      if (denied(label)) continue;
      doc[label] = json{{"x", s.geometry.x},
                        {"y", s.geometry.y},
                        {"width", s.geometry.width},
                        {"height", s.geometry.height},
                        {"maximized", s.maximized},
                        {"visible", s.visible},
                        {"decorations", s.decorations},
                        {"fullscreen", s.fullscreen}};
    }
    // dirty_ is cleared only on success; after a failure the next save() tries again.
    if (auto st = write_atomically(path_, doc.dump(2)); !st)
      std::fprintf(stderr, "window state not saved: %s\n", st.error().c_str());
    else
      dirty_ = false;
  }

  std::vector<std::string> deny_;
  std::filesystem::path path_;
  std::map<std::string, Saved> saved_;
  bool dirty_ = false;
  bool restoring_ = false;
};
}  // namespace

std::unique_ptr<Plugin> window_state(std::vector<std::string> deny_list) {
  return std::make_unique<WindowStatePlugin>(std::move(deny_list));
}

}  // namespace fw

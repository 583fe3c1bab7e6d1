// Global shortcuts on X11: a passive key grab on the root window for each shortcut, in every
// combination with NumLock and CapsLock (so the shortcut works whichever of them is on). A
// grab another program holds fails with BadAccess, which the registration answers at once.
// Auto-repeat is made detectable, so a held key sends one press and one release.
#include "framework/gtk/internal.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

// Xlib's macro would rename base::Status below.
#undef Status

namespace fw::gtk {

namespace {

KeySym keysym_of(const std::string& key) {
  if (key.size() == 1) {
    char c = key[0];
    if (c >= 'A' && c <= 'Z') return XK_a + (c - 'A');
    if (c >= '0' && c <= '9') return XK_0 + (c - '0');
  }
  if (key.size() >= 2 && key[0] == 'F' && g_ascii_isdigit(key[1])) {
    int n = std::atoi(key.c_str() + 1);
    if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
  }
  static const std::pair<const char*, KeySym> named[] = {
      {"Space", XK_space},
      {"Enter", XK_Return},
      {"Escape", XK_Escape},
      {"Tab", XK_Tab},
      {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},
      {"Insert", XK_Insert},
      {"Home", XK_Home},
      {"End", XK_End},
      {"PageUp", XK_Prior},
      {"PageDown", XK_Next},
      {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down},
      {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right},
      {"Minus", XK_minus},
      {"Equal", XK_equal},
      {"Comma", XK_comma},
      {"Period", XK_period},
      {"Slash", XK_slash},
      {"Semicolon", XK_semicolon},
      {"Quote", XK_apostrophe},
      {"Backquote", XK_grave},
      {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright},
      {"Backslash", XK_backslash},
  };
  for (auto& [name, sym] : named)
    if (key == name) return sym;
  return NoSymbol;
}

unsigned x_modifiers(uint32_t m) {
  unsigned out = 0;
  if (m & kShift) out |= ShiftMask;
  if (m & kControl) out |= ControlMask;
  if (m & kAlt) out |= Mod1Mask;
  if (m & kSuper) out |= Mod4Mask;
  return out;
}

// NumLock is Mod2 on every common keymap; the grabs cover it and CapsLock.
constexpr unsigned NUM_LOCK = Mod2Mask;
constexpr unsigned IGNORED[] = {0, LockMask, NUM_LOCK, LockMask | NUM_LOCK};
constexpr unsigned RELEVANT = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

class X11Grabs final : public KeyGrabs {
 public:
  X11Grabs(Backend& b, GdkDisplay* display) : b_(b), display_(display), dpy_(GDK_DISPLAY_XDISPLAY(display)) {
    root_ = DefaultRootWindow(dpy_);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    gdk_window_add_filter(nullptr, &X11Grabs::filter, this);
  }
  ~X11Grabs() override {
    gdk_window_remove_filter(nullptr, &X11Grabs::filter, this);
    for (auto& g : grabs_) release(g);
    XFlush(dpy_);
  }

  base::Result<void> grab(const Shortcut& s) override {
    const KeySym sym = keysym_of(s.key);
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy_, sym);
    if (!code) return base::err("the key \"" + s.key + "\" is not on this keyboard");
    Grab g{s, code, x_modifiers(s.modifiers), false};
    gdk_x11_display_error_trap_push(display_);
    for (unsigned extra : IGNORED) XGrabKey(dpy_, code, g.mods | extra, root_, False, GrabModeAsync, GrabModeAsync);
    XSync(dpy_, False);
    if (gdk_x11_display_error_trap_pop(display_) != 0) {
      release(g);  // the variants that did take
      return base::err("the shortcut " + s.to_string() + " is already taken by another program");
    }
    grabs_.push_back(g);
    return {};
  }

  void ungrab(const Shortcut& s) override {
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
      if (it->shortcut == s) {
        release(*it);
        grabs_.erase(it);
        return;
      }
    }
  }

 private:
  struct Grab {
    Shortcut shortcut;
    KeyCode code;
    unsigned mods;
    bool down;
  };

  void release(const Grab& g) {
    gdk_x11_display_error_trap_push(display_);
    for (unsigned extra : IGNORED) XUngrabKey(dpy_, g.code, g.mods | extra, root_);
    XSync(dpy_, False);
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Grabs*>(data);
    auto* ev = static_cast<XEvent*>(xevent);
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    if (ev->xkey.window != self->root_) return GDK_FILTER_CONTINUE;
    const bool pressed = ev->type == KeyPress;
    const unsigned mods = ev->xkey.state & RELEVANT;
    for (auto& g : self->grabs_) {
      if (g.code != ev->xkey.keycode) continue;
      // A release may come with the modifiers already let go: it ends the press that began.
      if (pressed ? (g.mods != mods || g.down) : !g.down) continue;
      g.down = pressed;
      Shortcut s = g.shortcut;
      self->b_.shortcut_event(s, pressed);  // may unregister: `g` is not used after this
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  Backend& b_;
  GdkDisplay* display_;
  Display* dpy_;
  ::Window root_;
  std::vector<Grab> grabs_;
};

}  // namespace

std::unique_ptr<KeyGrabs> make_key_grabs(Backend& backend) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return std::make_unique<X11Grabs>(backend, display);
}

}  // namespace fw::gtk

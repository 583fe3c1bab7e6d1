// Global shortcuts on X11: a passive key grab on the root window for each shortcut, in every
// combination with NumLock and CapsLock (so the shortcut works whichever of them is on). A
// grab another program holds fails with BadAccess, which the registration answers at once.
// Auto-repeat is made detectable, so a held key sends one press and one release.
//
// A press may show a window that the user types into at once (a panel): such a press keeps the
// keyboard until that window has the focus. The passive grabs freeze the keyboard as they
// activate (keyboard mode Sync), so the server holds back whatever is typed after the press
// until the press has been handled here. Then the keyboard either goes on at once (the passive
// grab lasts to the shortcut's release, as any), or, when the handler presented a window, it
// is taken with an active grab on the root window, which the passive one hands over without a
// gap. The keys that come under that grab are kept in order and given to the window when the X
// server has given it the focus and the shortcut's key is up again, and the grab is let go
// then (before that release, it would go to the window and leave the shortcut taken for down);
// also at a time limit (the keys go to the window all the same, if it is shown), when the
// window is hidden or gone (they are dropped), and at once when the grab cannot be taken.
// Nothing here waits on the server in a loop: the focus is looked at when the server reports a
// focus change and when the shortcut's key comes up.
#include "framework/gtk/internal.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <set>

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
// How long a press keeps the keyboard for the window it presented, at most.
constexpr guint HOLD_LIMIT_MS = 1500;
// Keys kept under one hold, at most (far more than anyone types in that time).
constexpr std::size_t MAX_KEPT_KEYS = 512;

// The toolkit's key event for an X key event that came to the root window, as the toolkit
// itself would have made it had the event come to `window`.
GdkEvent* key_event_for(const XKeyEvent& x, GdkWindow* window) {
  GdkDisplay* display = gdk_window_get_display(window);
  GdkKeymap* keymap = gdk_keymap_get_for_display(display);
  GdkEvent* e = gdk_event_new(x.type == KeyPress ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
  e->key.window = GDK_WINDOW(g_object_ref(window));
  e->key.send_event = FALSE;
  e->key.time = guint32(x.time);
  e->key.hardware_keycode = guint16(x.keycode);
  e->key.group = guint8(XkbGroupForCoreState(x.state));
  // The core modifier and button bits; the layout group travels apart.
  auto state = GdkModifierType(x.state & 0x1fff);
  guint keyval = GDK_KEY_VoidSymbol;
  GdkModifierType consumed = GdkModifierType(0);
  gdk_keymap_translate_keyboard_state(keymap, x.keycode, state, e->key.group, &keyval, nullptr, nullptr, &consumed);
  auto virtual_mods = GdkModifierType(state & ~consumed);
  gdk_keymap_add_virtual_modifiers(keymap, &virtual_mods);
  e->key.state = GdkModifierType(state | virtual_mods);
  e->key.keyval = keyval;
  e->key.is_modifier = gdk_x11_keymap_key_is_modifier(keymap, x.keycode);
  // The text of the key, which some widgets still read.
  gchar text[8] = {};
  gunichar c = keyval == GDK_KEY_VoidSymbol ? 0 : gdk_keyval_to_unicode(keyval);
  if (c == '\r') c = '\n';
  if (c) g_unichar_to_utf8(c, text);
  else if (keyval == GDK_KEY_Escape) text[0] = '\033';
  else if (keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter) text[0] = '\r';
  e->key.string = g_strdup(text);
  e->key.length = gint(strlen(text));
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  if (keyboard) {
    gdk_event_set_device(e, keyboard);
    gdk_event_set_source_device(e, keyboard);
  }
  return e;
}

class X11Grabs final : public KeyGrabs {
 public:
  X11Grabs(Backend& b, GdkDisplay* display) : b_(b), display_(display), dpy_(GDK_DISPLAY_XDISPLAY(display)) {
    root_ = DefaultRootWindow(dpy_);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    int event = 0, error = 0;
    if (!XQueryExtension(dpy_, "XInputExtension", &xi_opcode_, &event, &error)) xi_opcode_ = -1;
    gdk_window_add_filter(nullptr, &X11Grabs::filter, this);
  }
  ~X11Grabs() override {
    gdk_window_remove_filter(nullptr, &X11Grabs::filter, this);
    if (hold_) end_hold(Outcome::Hidden);
    forget_hold();
    set_asked(nullptr);
    for (auto& g : grabs_) release(g);
    XFlush(dpy_);
  }

  base::Result<void> grab(const Shortcut& s) override {
    const KeySym sym = keysym_of(s.key);
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy_, sym);
    if (!code) return base::err("the key \"" + s.key + "\" is not on this keyboard");
    Grab g{s, code, x_modifiers(s.modifiers), false};
    gdk_x11_display_error_trap_push(display_);
    // The keyboard freezes as the grab activates, until the press is handled (filter).
    for (unsigned extra : IGNORED) XGrabKey(dpy_, code, g.mods | extra, root_, False, GrabModeAsync, GrabModeSync);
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

  void keep_keys_for(GtkWindow* window) override {
    if (handling_press_) set_asked(window);
  }

  void page_loaded(GtkWindow* window) override {
    if (hold_ && hold_->target == window) end_hold_if_focused();
  }

 private:
  struct Grab {
    Shortcut shortcut;
    KeyCode code;
    unsigned mods;
    bool down;
  };

  // One press's hold of the keyboard for the window it presented, and after the grab was let
  // go, what still came under it.
  struct Hold {
    GtkWindow* target = nullptr;  // a weak pointer
    gulong unmap_handler = 0;
    guint timer = 0;
    bool grabbed = false;
    // The request that let the grab go: events that the server sent before it came under it.
    unsigned long release_serial = 0;
    std::vector<XKeyEvent> kept;
    // The shortcut's own key, down when the hold began: its repeats and release stay out.
    std::set<KeyCode> down_before;
    // Keys whose press went to the window: their releases follow (the shortcut's modifiers,
    // pressed before the hold, are let go without one).
    std::set<KeyCode> pressed;
  };
  enum class Outcome { Focused, TimeLimit, Hidden };

  void release(const Grab& g) {
    gdk_x11_display_error_trap_push(display_);
    for (unsigned extra : IGNORED) XUngrabKey(dpy_, g.code, g.mods | extra, root_);
    XSync(dpy_, False);
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

  // Lets the keyboard go on, frozen by a passive grab's activation (no effect otherwise).
  void thaw() {
    XAllowEvents(dpy_, AsyncKeyboard, CurrentTime);
    XFlush(dpy_);
  }

  void set_asked(GtkWindow* window) {
    if (asked_) g_object_remove_weak_pointer(G_OBJECT(asked_), reinterpret_cast<gpointer*>(&asked_));
    asked_ = window;
    if (asked_) g_object_add_weak_pointer(G_OBJECT(asked_), reinterpret_cast<gpointer*>(&asked_));
  }

  void set_target(GtkWindow* window) {
    Hold& h = *hold_;
    if (h.target) g_object_remove_weak_pointer(G_OBJECT(h.target), reinterpret_cast<gpointer*>(&h.target));
    h.target = window;
    if (h.target) g_object_add_weak_pointer(G_OBJECT(h.target), reinterpret_cast<gpointer*>(&h.target));
  }

  // Whether an event came under the hold's grab.
  bool under_hold(const XEvent& ev) const {
    return hold_ && (hold_->grabbed || (hold_->release_serial && ev.xany.serial < hold_->release_serial));
  }

  GdkFilterReturn pressed(Grab& g) {
    g.down = true;
    const Shortcut s = g.shortcut;
    const KeyCode code = g.code;
    // The keyboard goes on whatever the handler does; nothing below runs after a throw.
    struct Thaw {
      X11Grabs* self;
      bool armed = true;
      ~Thaw() {
        self->handling_press_ = false;
        if (armed) self->thaw();
      }
    } guard{this};
    set_asked(nullptr);
    handling_press_ = true;
    b_.shortcut_event(s, true);  // may unregister: `g` is not used after this
    handling_press_ = false;
    GtkWindow* asked = asked_;
    set_asked(nullptr);
    if (asked && begin_hold(asked, code)) guard.armed = false;
    return GDK_FILTER_REMOVE;
  }

  // False when the keyboard is not held (it goes on as after any press).
  bool begin_hold(GtkWindow* target, KeyCode code) {
    if (!gtk_widget_get_visible(GTK_WIDGET(target))) return false;
    if (hold_ && hold_->grabbed) {
      // Another window presented under the grab: what came so far was typed for the first.
      deliver_kept();
    } else {
      gdk_x11_display_error_trap_push(display_);
      const int status = XGrabKeyboard(dpy_, root_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
      if (gdk_x11_display_error_trap_pop(display_) != 0 || status != GrabSuccess) return false;
      forget_hold();
      hold_ = std::make_unique<Hold>();
      hold_->grabbed = true;
      hold_->timer = g_timeout_add(HOLD_LIMIT_MS, &X11Grabs::on_time_limit, this);
    }
    Hold& h = *hold_;
    if (h.target && h.unmap_handler) g_signal_handler_disconnect(h.target, h.unmap_handler);
    h.unmap_handler = 0;
    set_target(target);
    h.unmap_handler = g_signal_connect(target, "unmap", G_CALLBACK(&X11Grabs::on_unmap), this);
    h.down_before.insert(code);
    return true;
  }

  // Ends the hold once its window has the focus, its page has loaded (a panel shown while its
  // page still loads: the keys would reach no page) and the shortcut's key is up.
  void end_hold_if_focused() {
    if (!hold_ || !hold_->grabbed || !hold_->down_before.empty() || !hold_->target) return;
    if (!window_page_loaded(hold_->target)) return;
    if (x11_has_input_focus(GTK_WIDGET(hold_->target))) end_hold(Outcome::Focused);
  }

  void end_hold(Outcome outcome) {
    Hold& h = *hold_;
    if (h.timer) g_source_remove(h.timer);
    h.timer = 0;
    if (h.target && h.unmap_handler) g_signal_handler_disconnect(h.target, h.unmap_handler);
    h.unmap_handler = 0;
    if (h.grabbed) {
      h.release_serial = NextRequest(dpy_);
      XUngrabKeyboard(dpy_, CurrentTime);
      XFlush(dpy_);
      h.grabbed = false;
    }
    if (outcome == Outcome::Hidden) {
      // Nowhere to type into: what came under the grab is dropped.
      h.kept.clear();
      set_target(nullptr);
      return;
    }
    deliver_kept();
  }

  // Drops the record of an ended hold.
  void forget_hold() {
    if (!hold_) return;
    set_target(nullptr);
    hold_.reset();
  }

  void deliver_kept() {
    auto kept = std::move(hold_->kept);
    hold_->kept.clear();
    for (const XKeyEvent& k : kept) deliver(k);
  }

  // A key event that came under the hold: kept while the grab lasts, given to the window after.
  void key_under_hold(const XKeyEvent& k) {
    Hold& h = *hold_;
    if (k.type == KeyPress) {
      if (h.down_before.count(KeyCode(k.keycode))) return;  // the shortcut's key repeating
      h.pressed.insert(KeyCode(k.keycode));
    } else if (h.down_before.erase(KeyCode(k.keycode))) {
      end_hold_if_focused();  // the shortcut's key (its shortcut gone meanwhile)
      return;
    } else if (!h.pressed.erase(KeyCode(k.keycode))) {
      return;  // down before the hold
    }
    if (h.grabbed) {
      if (h.kept.size() < MAX_KEPT_KEYS) h.kept.push_back(k);
      return;
    }
    deliver(k);
  }

  // Into the event queue of the window, in order after what the toolkit has queued already.
  void deliver(const XKeyEvent& k) {
    GtkWindow* target = hold_->target;
    if (!target || !gtk_widget_get_visible(GTK_WIDGET(target))) return;
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(target));
    if (!window) return;
    GdkEvent* e = key_event_for(k, window);
    gdk_event_put(e);
    gdk_event_free(e);
  }

  bool is_focus_in(const XEvent& ev) const {
    if (ev.type == FocusIn) return true;
    return ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_ && ev.xcookie.evtype == XI_FocusIn;
  }

  static gboolean on_time_limit(gpointer data) {
    auto* self = static_cast<X11Grabs*>(data);
    self->hold_->timer = 0;
    self->end_hold(Outcome::TimeLimit);
    return G_SOURCE_REMOVE;
  }

  static void on_unmap(GtkWidget*, gpointer data) {
    auto* self = static_cast<X11Grabs*>(data);
    if (self->hold_ && self->hold_->grabbed) self->end_hold(Outcome::Hidden);
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Grabs*>(data);
    auto* ev = static_cast<XEvent*>(xevent);
    if (self->hold_ && self->hold_->grabbed && self->is_focus_in(*ev)) {
      self->end_hold_if_focused();
      return GDK_FILTER_CONTINUE;
    }
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const bool pressed = ev->type == KeyPress;
    if (ev->xkey.window != self->root_) {
      // A shortcut's release that came to a window of ours (a hold ended before it, at its time
      // limit): it ends the press all the same, and the window does not get it.
      if (!pressed) {
        for (auto& g : self->grabs_) {
          if (g.code != ev->xkey.keycode || !g.down) continue;
          g.down = false;
          Shortcut s = g.shortcut;
          self->b_.shortcut_event(s, false);
          return GDK_FILTER_REMOVE;
        }
      }
      return GDK_FILTER_CONTINUE;
    }
    const bool held = self->under_hold(*ev);
    const unsigned mods = ev->xkey.state & RELEVANT;
    for (auto& g : self->grabs_) {
      if (g.code != ev->xkey.keycode) continue;
      // A release may come with the modifiers already let go: it ends the press that began.
      if (pressed ? (g.mods != mods || g.down) : !g.down) continue;
      if (pressed) return self->pressed(g);
      if (held) self->hold_->down_before.erase(g.code);
      g.down = false;
      Shortcut s = g.shortcut;
      self->b_.shortcut_event(s, false);  // may unregister: `g` is not used after this
      if (held) self->end_hold_if_focused();
      return GDK_FILTER_REMOVE;
    }
    if (held) {
      self->key_under_hold(ev->xkey);
      return GDK_FILTER_REMOVE;
    }
    // A press that activated a grab of ours without starting a shortcut (one whose key is
    // still taken for down): the keyboard must not stay frozen.
    if (pressed) self->thaw();
    return GDK_FILTER_CONTINUE;
  }

  Backend& b_;
  GdkDisplay* display_;
  Display* dpy_;
  ::Window root_;
  int xi_opcode_ = -1;
  std::vector<Grab> grabs_;
  // While a press is handled: the window it presented (a weak pointer).
  bool handling_press_ = false;
  GtkWindow* asked_ = nullptr;
  std::unique_ptr<Hold> hold_;
};

}  // namespace

std::unique_ptr<KeyGrabs> make_key_grabs(Backend& backend) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return std::make_unique<X11Grabs>(backend, display);
}

}  // namespace fw::gtk

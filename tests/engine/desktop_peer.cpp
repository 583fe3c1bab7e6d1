// The desktop around the application in the engine scenarios, on the private session bus and
// X server of the test: it plays the notification server (org.freedesktop.Notifications) and
// the tray's host (org.kde.StatusNotifierWatcher, then the item's DBusMenu as a panel reads
// and clicks it), and sends keys and pointer moves through XTest.
//
// JSON lines on standard input, JSON lines on standard output. Every answer carries the
// request's `ref` when it had one. Output:
//   {"type":"ready"}                                     both names are owned
//   {"type":"notify","id":N,"appName","title","body","actions":[…]}   the application sent one
//   {"type":"notification-closed","id":N}                the application withdrew one
//   {"type":"tray-registered","service":S}               an item registered with the watcher
//   {"type":"error","message":…}
// Input:
//   {"type":"notification-action","id":N,"action":"default"}   the user clicked it (ActionInvoked)
//   {"type":"notification-dismiss","id":N}               the user closed it (NotificationClosed, reason 2)
//   {"type":"menu","service":S}                          ->
//   {"type":"menu","items":[{"id","label","enabled","children"}]}
//   {"type":"menu-click","service":S,"id":N}             AboutToShow, then Event "clicked" -> {"type":"menu-clicked"}
//   {"type":"activate","service":S,"x":X,"y":Y}          the item's Activate (a left click) -> {"type":"activated"}
//   {"type":"keys","keys":"ctrl+shift+k"}                press the keys in order, release them backwards ->
//   {"type":"keys-sent"}
//   {"type":"text","text":"abc","delay":MS}              type plain ASCII text, MS (default 0, at most 1000)
//                                                        between keys, as a person types -> {"type":"keys-sent"}
//   {"type":"pointer","x":X,"y":Y}                       move the pointer -> {"type":"pointer-moved"}
//   {"type":"focus-window","x","y","width","height"}   a window of the peer's own (another program's), mapped and
//                                                        given the keyboard focus -> {"type":"focused"}
//   {"type":"window-keys"}                               -> {"type":"window-keys","text":T}: the text of the key
//                                                        presses that window received so far
//   {"type":"grab-keyboard","ms":MS}                     takes the keyboard with an active grab (and lets it go at
//                                                        once), trying for up to MS ms (at most 10000) while another
//                                                        client holds it -> {"type":"grab-keyboard","grabbed":B,
//                                                        "after":ms until it was taken or the attempts ended}
//   {"type":"window-manager"}                            -> {"type":"window-manager","running":B}: whether an
//                                                        EWMH window manager runs on the screen now
//   {"type":"compositor"}                                -> {"type":"compositor","running":B}: whether a
//                                                        compositing manager owns the screen's selection
//   {"type":"root-colour","rgb":N}                       paint the root window 0xRRGGBB -> {"type":"painted"}
//   {"type":"dark-pixels","x","y","width","height","except":[{"x","y","width","height"},…],"match":RGB}
//                                                        -> {"type":"dark-pixels","count":N,"box":{…}|null,"matching":M,
//                                                        "pixels":P}: the screen's pixels of that rectangle darker than
//                                                        24 in every channel, outside the `except` rectangles (and their
//                                                        bounding box); M: those of them (dark or not) of the colour
//                                                        `match`; P: all of them
//   {"type":"look","x","y","width","height"}           -> {"type":"look","pixels":N,"light":L,"ink":I,"dark":D,
//                                                        "black":B,"colours":C}: what that rectangle of the screen shows,
//                                                        as a person reads a card: L pixels light in every channel (224 and
//                                                        up), I with a channel under 200 (the glyphs of a grey placeholder
//                                                        too), D with every channel under 96 (dark text), B under 24 in
//                                                        every channel, C distinct colours
//   {"type":"screenshot","x","y","width","height"}     -> {"type":"screenshot","width","height","rgb":base64 of the
//                                                        rectangle's pixels, three bytes each, row after row}
//   {"type":"cover","x","y","width","height","rgb":N,"ms":MS}  a window of that colour over that rectangle (an
//                                                        override-redirect one: it takes no focus), on the screen for
//                                                        MS ms (at most 5000), then gone -> {"type":"covered"}
//   {"type":"watch","keys":K,"ms":MS,"settle":S,"except":[…],"match":RGB}  presses the keys K (as "keys"), then
//                                                        reads the whole screen as often as it can for MS ms (at most
//                                                        10000), or until something other than `match` has shown for
//                                                        S ms (default: MS) ->
//                                                        {"type":"watch","samples":[[t,black,box|null,other],…]}: per
//                                                        reading, its time after the keys in ms, the near-black pixels
//                                                        outside `except` and their bounding box, and the pixels of a
//                                                        colour other than `match` (what covers the desktop)
//   {"type":"type-watch","keys":K,"after":A,"text":T,"delay":D,"ms":MS,"every":E,"x","y","width","height"}
//                                                        presses the keys K (as "keys"), then types T (as "text") from A
//                                                        ms after them, a key every D ms, from a thread of its own, while
//                                                        it reads that rectangle of the screen every E ms (default 4)
//                                                        until MS ms after the last key ->
//                                                        {"type":"type-watch","keys":[t,…],"frames":[t,…],"full":F,
//                                                        "samples":N,"longestGap":G}: when each key was sent and when
//                                                        each distinct picture of the rectangle was first read (ms after
//                                                        the keys K; F: more came than could be kept), how many
//                                                        readings, the longest time between two
//   {"type":"type-watch-look","x","y","width","height"}  -> {"type":"type-watch-look","frames":[{"t","before","light",
//                                                        "ink","dark","right","mask"},…]}: per picture of the last
//                                                        type-watch, when it was first read and when the reading before
//                                                        it was, and what a rectangle inside its own showed: light, ink
//                                                        and dark pixels (as "look"), the rightmost column (from its
//                                                        left) holding a dark one (-1: none), and the dark ones as bits
//                                                        (row after row, the first pixel in the lowest bit of the first
//                                                        byte; base64)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gio/gio.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

void print(Json line, const Json& req = Json()) {
  if (req.is_object() && req.contains("ref")) line["ref"] = req["ref"];
  std::cout << line.dump() << "\n" << std::flush;
}
void print_error(const std::string& message, const Json& req = Json()) {
  print({{"type", "error"}, {"message", message}}, req);
}

GDBusConnection* bus = nullptr;
Display* display = nullptr;
guint32 next_notification = 1;
int owned = 0;

const char* const NOTIFY_XML =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

const char* const WATCHER_XML =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

std::vector<std::string> registered;

// The peer's own focused window (focus-window) and the text of the key presses it received.
::Window focus_window = 0;
std::string focus_window_text;

// Reads what the X server has sent so far, keeping the key presses of the focused window.
void read_x_events() {
  XSync(display, False);
  while (XPending(display) > 0) {
    XEvent ev;
    XNextEvent(display, &ev);
    if (ev.type != KeyPress || ev.xkey.window != focus_window) continue;
    char text[8] = {};
    KeySym sym = NoSymbol;
    const int n = XLookupString(&ev.xkey, text, sizeof text - 1, &sym, nullptr);
    focus_window_text.append(text, std::size_t(std::max(0, n)));
  }
}

void on_notify_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                    GDBusMethodInvocation* invocation, gpointer) {
  const std::string m = method;
  if (m == "Notify") {
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    Json list = Json::array();
    const char* a = nullptr;
    while (g_variant_iter_next(actions, "&s", &a)) list.push_back(a);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    const guint32 id = replaces ? replaces : next_notification++;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    print({{"type", "notify"}, {"id", id}, {"appName", app}, {"title", summary}, {"body", body}, {"actions", list}});
  } else if (m == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(params, "(u)", &id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "NotificationClosed", g_variant_new("(uu)", id, 3u), nullptr);
    print({{"type", "notification-closed"}, {"id", id}});
  } else if (m == "GetCapabilities") {
    const char* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "engine-peer", "tamblor-tests", "1", "1.2"));
  }
}

void on_watcher_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const char* arg = nullptr;
  g_variant_get(params, "(&s)", &arg);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (std::string(method) != "RegisterStatusNotifierItem") return;
  // An item may register by its object path; then its connection is the service.
  const std::string service = arg && arg[0] == '/' ? std::string(sender) : std::string(arg ? arg : "");
  registered.push_back(service);
  print({{"type", "tray-registered"}, {"service", service}});
}

GVariant* on_watcher_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                         gpointer) {
  const std::string p = property;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& s : registered) g_variant_builder_add(&b, "s", s.c_str());
  return g_variant_builder_end(&b);
}

void on_owned(GDBusConnection*, const char*, gpointer) {
  if (++owned == 2) print({{"type", "ready"}});
}
void on_lost(GDBusConnection*, const char* name, gpointer) {
  print_error(std::string("the name ") + name + " could not be owned");
  std::exit(1);
}

// One DBusMenu layout node as JSON.
Json layout_json(GVariant* node) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  Json out = Json::object();
  out["id"] = id;
  const char* label = nullptr;
  out["label"] = g_variant_lookup(props, "label", "&s", &label) ? label : "";
  gboolean enabled = TRUE;
  g_variant_lookup(props, "enabled", "b", &enabled);
  out["enabled"] = bool(enabled);
  const char* type = nullptr;
  if (g_variant_lookup(props, "type", "&s", &type)) out["kind"] = type;
  out["children"] = Json::array();
  GVariantIter it;
  g_variant_iter_init(&it, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&it, "v", &child)) {
    out["children"].push_back(layout_json(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

GVariant* call(const Json& req, const std::string& path, const char* iface, const char* method, GVariant* args,
               const char* reply_type) {
  GError* e = nullptr;
  GVariant* v = g_dbus_connection_call_sync(bus, req.value("service", "").c_str(), path.c_str(), iface, method, args,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            10000, nullptr, &e);
  if (!v) {
    print_error(std::string(method) + ": " + (e ? e->message : "no answer"), req);
    if (e) g_error_free(e);
  }
  return v;
}

KeySym keysym_of(const std::string& name) {
  static const std::pair<const char*, KeySym> named[] = {
      {"ctrl", XK_Control_L}, {"control", XK_Control_L}, {"shift", XK_Shift_L}, {"alt", XK_Alt_L},
      {"super", XK_Super_L},  {"enter", XK_Return},      {"return", XK_Return}, {"escape", XK_Escape},
      {"esc", XK_Escape},     {"tab", XK_Tab},           {"space", XK_space},   {"backspace", XK_BackSpace}};
  for (const auto& [n, sym] : named)
    if (name == n) return sym;
  return XStringToKeysym(name.c_str());
}

// "ctrl+alt+k": the key symbols in order; false when one has no name.
bool keysyms_of(std::string rest, std::vector<KeySym>& syms) {
  while (!rest.empty()) {
    auto plus = rest.find('+');
    std::string name = rest.substr(0, plus);
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    const KeySym s = keysym_of(name);
    if (s == NoSymbol) return false;
    syms.push_back(s);
    rest = plus == std::string::npos ? "" : rest.substr(plus + 1);
  }
  return true;
}

// On the connection `on` (the peer's own, or a typing thread's).
bool send_keys(const std::vector<KeySym>& syms, bool chord, Display* on = display) {
  std::vector<KeyCode> codes;
  for (KeySym s : syms) {
    KeyCode c = XKeysymToKeycode(on, s);
    if (!c) return false;
    codes.push_back(c);
  }
  if (chord) {
    for (KeyCode c : codes) XTestFakeKeyEvent(on, c, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(on, *it, False, CurrentTime);
  } else {
    for (KeyCode c : codes) {
      XTestFakeKeyEvent(on, c, True, CurrentTime);
      XTestFakeKeyEvent(on, c, False, CurrentTime);
    }
  }
  XSync(on, False);
  return true;
}

// Only letters, digits and spaces are typed (an upper-case letter with Shift).
bool typeable(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == ' '; });
}

bool type_char(char c, Display* on = display) {
  if (c == ' ') return send_keys({XK_space}, false, on);
  const KeySym lower = XStringToKeysym(std::string(1, char(std::tolower(static_cast<unsigned char>(c)))).c_str());
  if (std::isupper(static_cast<unsigned char>(c))) return send_keys({XK_Shift_L, lower}, true, on);
  return send_keys({lower}, false, on);
}

struct Box {
  int x, y, w, h;
  bool holds(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

std::vector<Box> boxes_of(const Json& list) {
  std::vector<Box> out;
  if (!list.is_array()) return out;
  for (const auto& e : list)
    if (e.is_object()) out.push_back({e.value("x", 0), e.value("y", 0), e.value("width", 0), e.value("height", 0)});
  return out;
}

// The screen's pixels of a rectangle, clipped to the screen; null when nothing of it is on it.
struct Grab {
  XImage* image = nullptr;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool borrowed = false;  // the shared screen image, kept for the next reading
  ~Grab() {
    if (image && !borrowed) XDestroyImage(image);
  }
  // A whole screen is read many times a second: 32-bit pixels in the machine's order straight
  // from the image, anything else through Xlib.
  unsigned long at(int x, int y) const {
    if (direct)
      return reinterpret_cast<const std::uint32_t*>(image->data + std::size_t(y - y0) * image->bytes_per_line)[x - x0] &
             0xffffff;
    return XGetPixel(image, x - x0, y - y0) & 0xffffff;
  }
  bool direct = false;
};

int host_order() {
  const std::uint16_t one = 1;
  return *reinterpret_cast<const unsigned char*>(&one) == 1 ? LSBFirst : MSBFirst;
}

bool grab(Grab& g, int x, int y, int width, int height) {
  const ::Window root = DefaultRootWindow(display);
  XWindowAttributes attrs;
  XGetWindowAttributes(display, root, &attrs);
  g.x0 = std::max(0, x), g.y0 = std::max(0, y);
  g.x1 = std::min(attrs.width, x + std::max(0, width)), g.y1 = std::min(attrs.height, y + std::max(0, height));
  if (g.x1 <= g.x0 || g.y1 <= g.y0) return false;
  g.image = XGetImage(display, root, g.x0, g.y0, unsigned(g.x1 - g.x0), unsigned(g.y1 - g.y0), AllPlanes, ZPixmap);
  if (!g.image) return false;
  g.direct = g.image->bits_per_pixel == 32 && g.image->byte_order == host_order();
  return true;
}

// An image of `width` x `height` pixels of the screen's format in memory shared with the X
// server (MIT-SHM), attached to it; none where the server offers no such images or the memory
// could not be had. The segment is marked for removal at once: it goes when both detach.
struct ShmImage {
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool attached = false;

  static std::unique_ptr<ShmImage> make(int width, int height) {
    if (!XShmQueryExtension(display)) return nullptr;
    auto out = std::make_unique<ShmImage>();
    const int screen = DefaultScreen(display);
    out->image = XShmCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                                 ZPixmap, nullptr, &out->shm, unsigned(width), unsigned(height));
    if (!out->image) return nullptr;
    out->shm.shmid = shmget(IPC_PRIVATE, std::size_t(out->image->bytes_per_line) * out->image->height, IPC_CREAT | 0600);
    void* at = out->shm.shmid >= 0 ? shmat(out->shm.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
    if (out->shm.shmid >= 0) shmctl(out->shm.shmid, IPC_RMID, nullptr);
    if (at == reinterpret_cast<void*>(-1)) return nullptr;
    out->shm.shmaddr = out->image->data = static_cast<char*>(at);
    out->shm.readOnly = False;
    out->attached = XShmAttach(display, &out->shm);
    XSync(display, False);
    if (!out->attached) return nullptr;
    return out;
  }
  ~ShmImage() {
    if (!image) return;
    if (attached) XShmDetach(display, &shm), XSync(display, False);
    if (shm.shmaddr) shmdt(shm.shmaddr);
    image->data = nullptr;  // not Xlib's to free
    XDestroyImage(image);
  }
};

// The whole screen, read through shared memory where the server offers it: a copy of the
// screen over the connection takes tens of milliseconds on a loaded machine, too slow to see
// single frames. Kept for the peer's life.
XImage* screen_image = nullptr;

bool grab_screen(Grab& g) {
  const ::Window root = DefaultRootWindow(display);
  XWindowAttributes attrs;
  XGetWindowAttributes(display, root, &attrs);
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (ShmImage* shared = ShmImage::make(attrs.width, attrs.height).release()) screen_image = shared->image;
  }
  if (screen_image && screen_image->width == attrs.width && screen_image->height == attrs.height &&
      XShmGetImage(display, root, screen_image, 0, 0, AllPlanes)) {
    g.image = screen_image;
    g.borrowed = true;
    g.x0 = 0, g.y0 = 0, g.x1 = attrs.width, g.y1 = attrs.height;
    g.direct = screen_image->bits_per_pixel == 32 && screen_image->byte_order == host_order();
    return true;
  }
  return grab(g, 0, 0, attrs.width, attrs.height);
}

bool near_black(unsigned long px) { return ((px >> 16) & 0xff) < 24 && ((px >> 8) & 0xff) < 24 && (px & 0xff) < 24; }

std::string base64(const std::string& bytes) {
  static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const unsigned n = unsigned(static_cast<unsigned char>(bytes[i])) << 16 |
                       (i + 1 < bytes.size() ? unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8 : 0u) |
                       (i + 2 < bytes.size() ? unsigned(static_cast<unsigned char>(bytes[i + 2])) : 0u);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return out;
}

// What a "type-watch" saw, kept for "type-watch-look": each distinct picture of its rectangle
// with the time it was first read, as the rows that changed since the picture before (the first
// has them all). Reading and comparing is all the watch does while the keys are typed: the
// pixels are sorted only afterwards, so that the watch takes as little as it can of a loaded
// machine's processors from the application it watches.
struct Seen {
  double t = 0;
  double before = 0;  // the reading before, which still showed the picture before
  std::vector<std::pair<int, std::string>> rows;  // (row, its pixels as read)
};
struct Recording {
  int x = 0, y = 0, width = 0, height = 0;
  std::size_t stride = 0;  // bytes a row
  std::vector<Seen> frames;
} recording;
// At most this much of pictures is kept (a few whole ones, then the rows typing changes).
constexpr std::size_t MAX_SEEN_BYTES = std::size_t(256) << 20;

// One "type-watch" request: the shortcut `keys`, then `text` typed from `after` ms on, a key every
// `delay` ms, by a thread of its own (on a connection of its own), while this thread reads the
// rectangle (shared memory, `every` ms apart) until `ms` after the last key. Answers when each
// key was sent and when each distinct picture the rectangle showed was first read.
void type_watch(const Json& req) {
  const int x = req.value("x", 0), y = req.value("y", 0), width = req.value("width", 0),
            height = req.value("height", 0);
  XWindowAttributes root_attrs;
  XGetWindowAttributes(display, DefaultRootWindow(display), &root_attrs);
  if (width <= 0 || height <= 0 || x < 0 || y < 0 || x + width > root_attrs.width || y + height > root_attrs.height)
    return print_error("the rectangle is not on the screen", req);
  std::vector<KeySym> chord;
  if (!keysyms_of(req.value("keys", ""), chord)) return print_error("no such key in " + req.value("keys", ""), req);
  const std::string text = req.value("text", "");
  if (text.size() > 256 || !typeable(text)) return print_error("only letters, digits and spaces can be typed", req);
  const auto ms = [](int v) { return std::chrono::milliseconds(v); };
  const auto after = ms(std::clamp(req.value("after", 0), 0, 10000));
  const auto delay = ms(std::clamp(req.value("delay", 0), 0, 1000));
  const auto tail = ms(std::clamp(req.value("ms", 1000), 0, 10000));
  const auto every = ms(std::clamp(req.value("every", 4), 0, 100));

  const auto shared = ShmImage::make(width, height);
  if (!shared) return print_error("the rectangle could not be read through shared memory", req);
  XImage* image = shared->image;
  if (image->bits_per_pixel != 32 || image->byte_order != host_order())
    return print_error("the rectangle could not be read through shared memory", req);
  Display* typist = XOpenDisplay(nullptr);
  if (!typist) return print_error("no second connection to the X server", req);

  const std::size_t stride = std::size_t(image->bytes_per_line);
  recording = Recording{x, y, width, height, stride, {}};
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto since = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - start).count(); };
  std::vector<double> typed;
  std::atomic<bool> done{false}, failed{false};
  std::atomic<Clock::rep> last_key{0};
  std::thread typing([&] {
    if (!chord.empty() && !send_keys(chord, true, typist)) failed = true;
    for (std::size_t i = 0; i < text.size() && !failed; ++i) {
      std::this_thread::sleep_until(start + after + delay * long(i));
      // The time it is sent: on a loaded machine the thread may wait after the server had it,
      // and the key may be on the screen by then.
      const auto now = Clock::now();
      typed.push_back(since(now));
      last_key = (now - start).count();
      if (!type_char(text[i], typist)) failed = true;
    }
    done = true;
  });

  long samples = 0;
  double longest_gap = 0, last_sample = 0;
  bool full = false;
  std::size_t kept = 0;
  std::vector<char> last(stride * std::size_t(height));
  for (;;) {
    const auto now = Clock::now();
    if (done && now - start >= Clock::duration(last_key.load()) + tail) break;
    if (!XShmGetImage(display, DefaultRootWindow(display), image, x, y, AllPlanes)) {
      failed = true;
      break;
    }
    const double t = since(now);
    if (samples) longest_gap = std::max(longest_gap, t - last_sample);
    Seen seen{t, samples ? last_sample : t, {}};
    last_sample = t;
    for (int row = 0; row < height; ++row) {
      const char* line = image->data + stride * std::size_t(row);
      char* before = last.data() + stride * std::size_t(row);
      if (samples && std::equal(line, line + stride, before)) continue;
      std::copy(line, line + stride, before);
      seen.rows.emplace_back(row, std::string(line, stride));
    }
    ++samples;
    if (!seen.rows.empty()) {
      // Each picture is kept as what changed since the one before: past the limit, none more.
      kept += seen.rows.size() * stride;
      full = full || kept > MAX_SEEN_BYTES;
      if (!full) recording.frames.push_back(std::move(seen));
    }
    std::this_thread::sleep_for(every);
  }
  typing.join();
  XCloseDisplay(typist);
  if (failed) return print_error("a key has no key code on this server, or the screen could not be read", req);
  const auto tenth = [](double v) { return std::round(v * 10) / 10; };
  Json keys = Json::array(), frames = Json::array();
  for (double t : typed) keys.push_back(tenth(t));
  for (const auto& f : recording.frames) frames.push_back(tenth(f.t));
  print({{"type", "type-watch"}, {"keys", keys}, {"frames", frames}, {"full", full}, {"samples", samples},
         {"longestGap", tenth(longest_gap)}},
        req);
}

// What each picture of the last "type-watch" showed in a rectangle of the screen inside its own,
// with when it was first read and when the reading before was (the picture came in between):
// its light, ink and dark pixels (as "look"), the rightmost column (from the rectangle's left)
// holding a dark one (-1: none), and which of its pixels are dark (a bit each, row after row, the
// first pixel in the lowest bit of the first byte; in base64).
void type_watch_look(const Json& req) {
  const Recording& r = recording;
  const int x = req.value("x", 0) - r.x, y = req.value("y", 0) - r.y, width = req.value("width", 0),
            height = req.value("height", 0);
  if (width <= 0 || height <= 0 || x < 0 || y < 0 || x + width > r.width || y + height > r.height)
    return print_error("the rectangle is not inside the one watched", req);
  std::vector<char> picture(r.stride * std::size_t(r.height));
  Json frames = Json::array();
  for (const auto& f : r.frames) {
    for (const auto& [row, pixels] : f.rows) std::copy(pixels.begin(), pixels.end(), picture.data() + r.stride * std::size_t(row));
    long light = 0, ink = 0, dark = 0;
    int right = -1;
    std::string bits((std::size_t(width) * height + 7) / 8, '\0');
    std::size_t bit = 0;
    for (int row = y; row < y + height; ++row) {
      const auto* line = reinterpret_cast<const std::uint32_t*>(picture.data() + r.stride * std::size_t(row));
      for (int col = x; col < x + width; ++col, ++bit) {
        const std::uint32_t px = line[col];
        const unsigned red = (px >> 16) & 0xff, green = (px >> 8) & 0xff, blue = px & 0xff;
        const unsigned lo = std::min({red, green, blue}), hi = std::max({red, green, blue});
        if (lo >= 224) ++light;
        if (lo < 200) ++ink;
        if (hi >= 96) continue;
        ++dark, right = std::max(right, col - x);
        bits[bit / 8] = char(static_cast<unsigned char>(bits[bit / 8]) | (1u << (bit % 8)));
      }
    }
    frames.push_back({{"t", std::round(f.t * 10) / 10},
                      {"before", std::round(f.before * 10) / 10},
                      {"light", light},
                      {"ink", ink},
                      {"dark", dark},
                      {"right", right},
                      {"mask", base64(bits)}});
  }
  print({{"type", "type-watch-look"}, {"frames", frames}}, req);
}

void handle(const Json& req) {
  const std::string type = req.value("type", "");
  if (type == "notification-action" || type == "notification-dismiss") {
    const guint32 id = req.value("id", 0u);
    if (type == "notification-action")
      g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                    "ActionInvoked", g_variant_new("(us)", id, req.value("action", "default").c_str()),
                                    nullptr);
    else
      g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                    "NotificationClosed", g_variant_new("(uu)", id, 2u), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    print({{"type", "signalled"}}, req);
  } else if (type == "menu") {
    const std::string path = req.value("path", "/MenuBar");
    GVariant* v = call(req, path, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!v) return;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(v, "(u@(ia{sv}av))", &revision, &root);
    Json layout = layout_json(root);
    g_variant_unref(root);
    g_variant_unref(v);
    print({{"type", "menu"}, {"items", layout["children"]}}, req);
  } else if (type == "menu-click") {
    const std::string path = req.value("path", "/MenuBar");
    const gint32 id = req.value("id", 0);
    if (GVariant* v = call(req, path, "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0), "(b)"))
      g_variant_unref(v);
    GVariant* v = call(req, path, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (!v) return;
    g_variant_unref(v);
    print({{"type", "menu-clicked"}}, req);
  } else if (type == "activate") {
    GVariant* v = call(req, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", req.value("x", 0), req.value("y", 0)), nullptr);
    if (!v) return;
    g_variant_unref(v);
    print({{"type", "activated"}}, req);
  } else if (type == "keys" || type == "text") {
    if (!display) return print_error("no X display", req);
    std::vector<KeySym> syms;
    if (type == "keys") {
      if (!keysyms_of(req.value("keys", ""), syms)) return print_error("no such key in " + req.value("keys", ""), req);
      if (!send_keys(syms, true)) return print_error("a key has no key code on this server", req);
    } else {
      const int delay_ms = std::clamp(req.value("delay", 0), 0, 1000);
      const std::string text = req.value("text", "");
      if (!typeable(text)) return print_error("only letters, digits and spaces can be typed", req);
      bool first = true;
      for (char c : text) {
        if (!first && delay_ms) usleep(useconds_t(delay_ms) * 1000);
        first = false;
        if (!type_char(c)) return print_error("a key has no key code on this server", req);
      }
    }
    print({{"type", "keys-sent"}}, req);
  } else if (type == "type-watch") {
    if (!display) return print_error("no X display", req);
    type_watch(req);
  } else if (type == "type-watch-look") {
    type_watch_look(req);
  } else if (type == "pointer") {
    if (!display) return print_error("no X display", req);
    XTestFakeMotionEvent(display, -1, req.value("x", 0), req.value("y", 0), CurrentTime);
    XSync(display, False);
    print({{"type", "pointer-moved"}}, req);
  } else if (type == "compositor") {
    if (!display) return print_error("no X display", req);
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    const bool running = XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None;
    print({{"type", "compositor"}, {"running", running}}, req);
  } else if (type == "root-colour") {
    if (!display) return print_error("no X display", req);
    const ::Window root = DefaultRootWindow(display);
    XSetWindowBackground(display, root, req.value("rgb", 0ul));
    XClearWindow(display, root);
    XSync(display, False);
    print({{"type", "painted"}}, req);
  } else if (type == "dark-pixels") {
    if (!display) return print_error("no X display", req);
    Grab g;
    if (!grab(g, req.value("x", 0), req.value("y", 0), req.value("width", 0), req.value("height", 0)))
      return print_error("the rectangle is off the screen or could not be read", req);
    const std::vector<Box> except = boxes_of(req.value("except", Json::array()));
    const long match = req.value("match", -1L);
    long count = 0, matching = 0, pixels = 0;
    int bx0 = g.x1, by0 = g.y1, bx1 = g.x0, by1 = g.y0;
    for (int y = g.y0; y < g.y1; ++y) {
      for (int x = g.x0; x < g.x1; ++x) {
        if (std::any_of(except.begin(), except.end(), [&](const Box& b) { return b.holds(x, y); })) continue;
        ++pixels;
        const unsigned long px = g.at(x, y);
        if (long(px) == match) ++matching;
        if (!near_black(px)) continue;
        ++count;
        bx0 = std::min(bx0, x), by0 = std::min(by0, y), bx1 = std::max(bx1, x + 1), by1 = std::max(by1, y + 1);
      }
    }
    Json box = count ? Json{{"x", bx0}, {"y", by0}, {"width", bx1 - bx0}, {"height", by1 - by0}} : Json();
    print({{"type", "dark-pixels"}, {"count", count}, {"box", box}, {"matching", matching}, {"pixels", pixels}}, req);
  } else if (type == "look") {
    if (!display) return print_error("no X display", req);
    Grab g;
    if (!grab(g, req.value("x", 0), req.value("y", 0), req.value("width", 0), req.value("height", 0)))
      return print_error("the rectangle is off the screen or could not be read", req);
    std::vector<bool> seen(1u << 24);
    long light = 0, ink = 0, dark = 0, black = 0, colours = 0;
    for (int y = g.y0; y < g.y1; ++y) {
      for (int x = g.x0; x < g.x1; ++x) {
        const unsigned long px = g.at(x, y);
        const unsigned r = (px >> 16) & 0xff, gr = (px >> 8) & 0xff, b = px & 0xff;
        const unsigned lo = std::min({r, gr, b}), hi = std::max({r, gr, b});
        if (lo >= 224) ++light;
        if (lo < 200) ++ink;
        if (hi < 96) ++dark;
        if (near_black(px)) ++black;
        if (!seen[px]) seen[px] = true, ++colours;
      }
    }
    const long pixels = long(g.x1 - g.x0) * (g.y1 - g.y0);
    print({{"type", "look"}, {"pixels", pixels}, {"light", light}, {"ink", ink}, {"dark", dark}, {"black", black},
           {"colours", colours}},
          req);
  } else if (type == "screenshot") {
    if (!display) return print_error("no X display", req);
    Grab g;
    if (!grab(g, req.value("x", 0), req.value("y", 0), req.value("width", 0), req.value("height", 0)))
      return print_error("the rectangle is off the screen or could not be read", req);
    std::string rgb;
    rgb.reserve(std::size_t(g.x1 - g.x0) * (g.y1 - g.y0) * 3);
    for (int y = g.y0; y < g.y1; ++y)
      for (int x = g.x0; x < g.x1; ++x) {
        const unsigned long px = g.at(x, y);
        rgb += char((px >> 16) & 0xff), rgb += char((px >> 8) & 0xff), rgb += char(px & 0xff);
      }
    print({{"type", "screenshot"}, {"width", g.x1 - g.x0}, {"height", g.y1 - g.y0}, {"rgb", base64(rgb)}}, req);
  } else if (type == "cover") {
    if (!display) return print_error("no X display", req);
    const int width = req.value("width", 0), height = req.value("height", 0);
    if (width <= 0 || height <= 0 || width > 1 << 14 || height > 1 << 14) return print_error("no such rectangle", req);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = req.value("rgb", 0ul);
    attrs.event_mask = ExposureMask;
    const ::Window cover = XCreateWindow(display, DefaultRootWindow(display), req.value("x", 0), req.value("y", 0),
                                         unsigned(width), unsigned(height), 0, CopyFromParent, InputOutput,
                                         CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XMapRaised(display, cover);
    // On the screen once the server exposes it (its background painted).
    XEvent event;
    XWindowEvent(display, cover, ExposureMask, &event);
    XSync(display, False);
    usleep(useconds_t(std::clamp(req.value("ms", 200), 0, 5000)) * 1000);
    XDestroyWindow(display, cover);
    XSync(display, False);
    print({{"type", "covered"}}, req);
  } else if (type == "watch") {
    if (!display) return print_error("no X display", req);
    std::vector<KeySym> syms;
    if (!keysyms_of(req.value("keys", ""), syms)) return print_error("no such key in " + req.value("keys", ""), req);
    const std::vector<Box> except = boxes_of(req.value("except", Json::array()));
    const long match = req.value("match", -1L);
    const auto span = std::chrono::milliseconds(std::clamp(req.value("ms", 1000), 0, 10000));
    const auto settle = std::chrono::milliseconds(std::max(0, req.value("settle", int(span.count()))));
    bool covered = false;  // something covers the desktop, since covered_since
    auto covered_since = std::chrono::steady_clock::now();
    if (!send_keys(syms, true)) return print_error("a key has no key code on this server", req);
    const auto start = std::chrono::steady_clock::now();
    Json samples = Json::array();
    for (auto now = start; now - start <= span; now = std::chrono::steady_clock::now()) {
      Grab g;
      if (!grab_screen(g)) return print_error("the screen could not be read", req);
      long black = 0, other = 0;
      int bx0 = g.x1, by0 = g.y1, bx1 = g.x0, by1 = g.y0;
      for (int y = g.y0; y < g.y1; ++y) {
        for (int x = g.x0; x < g.x1; ++x) {
          const unsigned long px = g.at(x, y);
          if (long(px) != match) ++other;
          if (!near_black(px) || std::any_of(except.begin(), except.end(), [&](const Box& b) { return b.holds(x, y); }))
            continue;
          ++black;
          bx0 = std::min(bx0, x), by0 = std::min(by0, y), bx1 = std::max(bx1, x + 1), by1 = std::max(by1, y + 1);
        }
      }
      const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
      Json box = black ? Json{{"x", bx0}, {"y", by0}, {"width", bx1 - bx0}, {"height", by1 - by0}} : Json();
      samples.push_back(Json::array({t, black, box, other}));
      if (!other)
        covered = false;
      else if (!covered)
        covered = true, covered_since = now;
      else if (now - covered_since >= settle)
        break;
    }
    print({{"type", "watch"}, {"samples", samples}}, req);
  } else if (type == "focus-window") {
    if (!display) return print_error("no X display", req);
    const int width = req.value("width", 200), height = req.value("height", 100);
    if (width <= 0 || height <= 0 || width > 1 << 14 || height > 1 << 14) return print_error("no such rectangle", req);
    if (focus_window) XDestroyWindow(display, focus_window);
    focus_window = XCreateSimpleWindow(display, DefaultRootWindow(display), req.value("x", 0), req.value("y", 0),
                                       unsigned(width), unsigned(height), 0, 0, 0x808080);
    focus_window_text.clear();
    XSelectInput(display, focus_window, KeyPressMask | ExposureMask);
    XMapRaised(display, focus_window);
    // Viewable once the server (or the window manager) has mapped it.
    XEvent event;
    XWindowEvent(display, focus_window, ExposureMask, &event);
    XSetInputFocus(display, focus_window, RevertToParent, CurrentTime);
    XSync(display, False);
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus != focus_window) return print_error("the window did not get the focus", req);
    print({{"type", "focused"}}, req);
  } else if (type == "window-keys") {
    if (!display) return print_error("no X display", req);
    read_x_events();
    print({{"type", "window-keys"}, {"text", focus_window_text}}, req);
  } else if (type == "grab-keyboard") {
    if (!display) return print_error("no X display", req);
    const auto span = std::chrono::milliseconds(std::clamp(req.value("ms", 0), 0, 10000));
    const auto start = std::chrono::steady_clock::now();
    bool grabbed = false;
    for (;;) {
      grabbed = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync,
                              CurrentTime) == GrabSuccess;
      if (grabbed || std::chrono::steady_clock::now() - start >= span) break;
      usleep(10 * 1000);
    }
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (grabbed) XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
    print({{"type", "grab-keyboard"}, {"grabbed", grabbed}, {"after", after.count()}}, req);
  } else if (type == "window-manager") {
    if (!display) return print_error("no X display", req);
    // An EWMH window manager names its check window on the root window.
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom actual = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &actual,
                                          &format, &items, &after, &data) == Success &&
                       actual == XA_WINDOW && items == 1;
    if (data) XFree(data);
    print({{"type", "window-manager"}, {"running", found}}, req);
  } else {
    print_error("unknown request type: " + type, req);
  }
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer loop) {
  gchar* text = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return FALSE;
  }
  if (text) {
    std::string line(text, length);
    g_free(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) {
      auto req = Json::parse(line, nullptr, false);
      if (!req.is_object())
        print_error("a request is a JSON object");
      else
        handle(req);
    }
  }
  return TRUE;
}

}  // namespace

int main() {
  GError* e = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) {
    print_error(std::string("no session bus: ") + (e ? e->message : ""));
    return 1;
  }
  display = XOpenDisplay(nullptr);  // keys and the pointer only; the bus works without
  // The X server's core keyboard takes on the keymap of the device whose key came last, and at
  // a change of device sends every client the new keymap, which each of them reads again. A
  // person's keyboard is the core keyboard's device all along; this peer's keys come from the
  // server's XTest device, so the first of them is pressed here, before the application starts,
  // rather than in the middle of the first shortcut a scenario times.
  if (display) send_keys({XK_Shift_L}, false);

  GDBusNodeInfo* notify = g_dbus_node_info_new_for_xml(NOTIFY_XML, nullptr);
  GDBusNodeInfo* watcher = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
  static const GDBusInterfaceVTable notify_vtable = {&on_notify_call, nullptr, nullptr, {}};
  static const GDBusInterfaceVTable watcher_vtable = {&on_watcher_call, &on_watcher_get, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", notify->interfaces[0], &notify_vtable,
                                    nullptr, nullptr, nullptr);
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", watcher->interfaces[0], &watcher_vtable, nullptr,
                                    nullptr, nullptr);
  g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, &on_owned, &on_lost,
                               nullptr, nullptr);
  g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, &on_owned, &on_lost,
                               nullptr, nullptr);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_input, loop);
  g_main_loop_run(loop);
  g_io_channel_unref(in);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(notify);
  g_dbus_node_info_unref(watcher);
  if (display) XCloseDisplay(display);
  return 0;
}

// Every mouse-button press on the X server, whichever client it goes to: XInput2 raw button
// events selected on the root window. They travel on an X connection of our own, so that the
// toolkit's own XInput2 selections on the root window neither replace ours nor see them, and
// the connection is read on the main loop.
#include "framework/gtk/internal.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>

// Xlib's macro would rename base::Status.
#undef Status

namespace fw::gtk {

namespace {

class XiButtonWatch final : public ButtonWatch {
 public:
  XiButtonWatch(Display* dpy, int opcode, std::function<void(int)> on_press)
      : dpy_(dpy), opcode_(opcode), on_press_(std::move(on_press)) {
    source_ = g_unix_fd_add(ConnectionNumber(dpy_), G_IO_IN, &XiButtonWatch::readable, this);
  }
  ~XiButtonWatch() override {
    if (idle_) g_source_remove(idle_);
    g_source_remove(source_);
    XCloseDisplay(dpy_);
  }

  void watch(bool on) override {
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) XISetMask(mask, XI_RawButtonPress);
    XIEventMask m{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
    XISelectEvents(dpy_, DefaultRootWindow(dpy_), &m, 1);
    // Waited for, not only sent: the server takes each client's requests in an order of its
    // own, and on a loaded machine a press that another client made once the watch was asked
    // for never came here (in 4 of 16 test runs on two busy cores; waited for, in none of 8).
    XSync(dpy_, False);
    // A press read while waiting waits in Xlib's queue, where the fd says nothing; it is taken
    // on the loop, not inside the caller (a monitor's handler, maybe).
    if (XQLength(dpy_) > 0 && !idle_) idle_ = g_idle_add(&XiButtonWatch::queued, this);
  }

 private:
  static gboolean readable(gint, GIOCondition, gpointer data) {
    static_cast<XiButtonWatch*>(data)->drain();
    return G_SOURCE_CONTINUE;
  }

  static gboolean queued(gpointer data) {
    auto* self = static_cast<XiButtonWatch*>(data);
    self->idle_ = 0;
    self->drain();
    return G_SOURCE_REMOVE;
  }

  void drain() {
    std::vector<int> buttons;
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      XGenericEventCookie* cookie = &ev.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode_ || !XGetEventData(dpy_, cookie)) continue;
      if (cookie->evtype == XI_RawButtonPress) buttons.push_back(static_cast<XIRawEvent*>(cookie->data)->detail);
      XFreeEventData(dpy_, cookie);
    }
    // A handler may stop the watch, or end it: nothing of ours is touched after the first call.
    auto on_press = on_press_;
    for (int b : buttons) on_press(b);
  }

  Display* dpy_;
  int opcode_;
  std::function<void(int)> on_press_;
  guint source_ = 0;
  guint idle_ = 0;
};

}  // namespace

std::unique_ptr<ButtonWatch> make_button_watch(std::function<void(int button)> on_press) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  Display* dpy = XOpenDisplay(gdk_display_get_name(display));
  if (!dpy) return nullptr;
  int opcode = 0, event = 0, error = 0;
  // Raw events reach the root window whatever grab is active from version 2.1 on.
  int major = 2, minor = 2;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
    XCloseDisplay(dpy);
    return nullptr;
  }
  return std::make_unique<XiButtonWatch>(dpy, opcode, std::move(on_press));
}

}  // namespace fw::gtk

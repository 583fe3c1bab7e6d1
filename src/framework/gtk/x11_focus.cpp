// The keyboard focus as the X server keeps it. A keyboard grab (a global shortcut's key press,
// another program's menu or window switcher) sends the focused window a FocusOut of mode
// NotifyGrab, which the toolkit reports as a focus loss like any other, although the focus
// has not moved: the grab only takes the keys for a while.
#include "framework/gtk/internal.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

// Xlib's macro would rename base::Status.
#undef Status

namespace fw::gtk {

bool x11_has_input_focus(GtkWidget* toplevel) {
  GdkWindow* gw = toplevel ? gtk_widget_get_window(toplevel) : nullptr;
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return false;
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  const ::Window own = GDK_WINDOW_XID(gw);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  // The toolkit gives the focus to a small window inside the toplevel; PointerRoot and None
  // are no window of ours.
  if (focus == PointerRoot || focus == 0) return false;
  GdkDisplay* display = gdk_window_get_display(gw);
  gdk_x11_display_error_trap_push(display);
  bool inside = false;
  // A few levels at most: the toplevel, the toolkit's focus window, a frame of the manager's.
  for (int depth = 0; depth < 8 && focus && !inside; ++depth) {
    if (focus == own) {
      inside = true;
      break;
    }
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, focus, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    if (parent == root) break;
    focus = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return inside;
}

void x11_release_focus(GtkWidget* toplevel) {
  GdkWindow* gw = toplevel ? gtk_widget_get_window(toplevel) : nullptr;
  if (!gw || !GDK_IS_X11_WINDOW(gw) || !x11_has_input_focus(toplevel)) return;
  GdkDisplay* display = gdk_window_get_display(gw);
  gdk_x11_display_error_trap_push(display);
  XSetInputFocus(GDK_WINDOW_XDISPLAY(gw), PointerRoot, RevertToPointerRoot, CurrentTime);
  gdk_x11_display_error_trap_pop_ignored(display);
}

bool x11_focus_left_while_grabbed(const GdkXEvent* xevent, GdkWindow* window) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return false;
  const ::Window own = GDK_WINDOW_XID(window);
  const auto* ev = static_cast<const XEvent*>(xevent);
  // A move to a window inside ours is no loss.
  if (ev->type == FocusOut)
    return ev->xfocus.window == own && ev->xfocus.mode == NotifyWhileGrabbed && ev->xfocus.detail != NotifyInferior;
  if (ev->type != GenericEvent || !ev->xcookie.data) return false;
  if (ev->xcookie.evtype != XI_FocusOut) return false;
  const auto* xi = static_cast<const XIFocusOutEvent*>(ev->xcookie.data);
  return xi->event == own && xi->mode == XINotifyWhileGrabbed && xi->detail != XINotifyInferior;
}

namespace {
// The window last presented on a request, until it has the focus (or is gone), and when.
GtkWindow* awaiting = nullptr;
gint64 awaiting_since = 0;
// Keys typed this soon after the request still belong to it when they reach another window.
constexpr gint64 AWAIT_FOCUS_US = 1500 * 1000;
}  // namespace

GtkWindow* window_awaiting_focus() {
  if (!awaiting) return nullptr;
  if (gtk_window_is_active(awaiting) || g_get_monotonic_time() - awaiting_since > AWAIT_FOCUS_US ||
      !gtk_widget_get_mapped(GTK_WIDGET(awaiting))) {
    g_object_remove_weak_pointer(G_OBJECT(awaiting), reinterpret_cast<gpointer*>(&awaiting));
    awaiting = nullptr;
    return nullptr;
  }
  return awaiting;
}

namespace {
void present_now(GtkWindow* window) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gw || !GDK_IS_X11_WINDOW(gw)) {
    gtk_window_present(window);
    return;
  }
  const guint32 now = gdk_x11_get_server_time(gw);
  gdk_x11_window_set_user_time(gw, now);
  gtk_window_present_with_time(window, now);
}
}  // namespace

void present_on_request(GtkWindow* window, unsigned delay_ms) {
  if (awaiting) g_object_remove_weak_pointer(G_OBJECT(awaiting), reinterpret_cast<gpointer*>(&awaiting));
  awaiting = window;
  awaiting_since = g_get_monotonic_time();
  g_object_add_weak_pointer(G_OBJECT(awaiting), reinterpret_cast<gpointer*>(&awaiting));
  if (!delay_ms) return present_now(window);
  // The test setting's late focus: the window, if it is still there and shown then.
  GWeakRef* later = g_new0(GWeakRef, 1);
  g_weak_ref_init(later, window);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, delay_ms,
      [](gpointer data) -> gboolean {
        if (GObject* w = static_cast<GObject*>(g_weak_ref_get(static_cast<GWeakRef*>(data)))) {
          if (gtk_widget_get_visible(GTK_WIDGET(w))) present_now(GTK_WINDOW(w));
          g_object_unref(w);
        }
        return G_SOURCE_REMOVE;
      },
      later,
      [](gpointer data) {
        g_weak_ref_clear(static_cast<GWeakRef*>(data));
        g_free(data);
      });
}

}  // namespace fw::gtk

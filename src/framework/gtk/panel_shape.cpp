// Transparent windows on a screen without a compositor. Their pixels have an alpha channel,
// but only a compositing manager blends it: without one the X server shows the clear pixels as
// they are stored, black. There the window is shaped (the X shape extension) to the pixels its
// page paints more than half opaque, read from a snapshot of the page after each repaint; when
// a compositor starts the shape is taken off again, and put back when it stops.
#include <memory>

#include "framework/gtk/internal.h"

namespace fw::gtk {

namespace {

constexpr const char* SHAPE_KEY = "tamblor-shape";
// Repaints closer together than this share one snapshot (a caret blinks, typing repaints).
constexpr gint64 MIN_SNAPSHOT_GAP_US = 80 * 1000;

struct Shape {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GCancellable* cancel = g_cancellable_new();
  bool in_flight = false;
  bool again = false;       // a repaint came while a snapshot was under way
  bool shaped = false;      // a shape is set on the window
  guint delayed = 0;        // the timeout of a snapshot held back by MIN_SNAPSHOT_GAP_US
  gint64 last_taken = 0;
  cairo_region_t* current = nullptr;

  ~Shape() {
    g_cancellable_cancel(cancel);
    g_object_unref(cancel);
    if (delayed) g_source_remove(delayed);
    if (current) cairo_region_destroy(current);
  }
};

using Holder = std::shared_ptr<Shape>;

bool composited(GtkWidget* window) { return gdk_screen_is_composited(gtk_widget_get_screen(window)); }

void take_snapshot(const Holder& shape);

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<Shape>> weak(static_cast<std::weak_ptr<Shape>*>(data));
  GError* e = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &e);
  Holder shape = weak->lock();
  if (e) g_error_free(e);
  if (!shape) {
    if (surface) cairo_surface_destroy(surface);
    return;
  }
  shape->in_flight = false;
  if (surface && !composited(shape->window)) {
    cairo_region_t* region = gdk_cairo_region_create_from_surface(surface);
    if (!shape->current || !cairo_region_equal(region, shape->current)) {
      gtk_widget_shape_combine_region(shape->window, region);
      shape->shaped = true;
      if (shape->current) cairo_region_destroy(shape->current);
      shape->current = region;
    } else {
      cairo_region_destroy(region);
    }
  }
  if (surface) cairo_surface_destroy(surface);
  if (shape->again) {
    shape->again = false;
    take_snapshot(shape);
  }
}

void take_snapshot(const Holder& shape) {
  if (composited(shape->window) || !gtk_widget_get_mapped(shape->window)) return;
  if (shape->in_flight) {
    shape->again = true;
    return;
  }
  const gint64 now = g_get_monotonic_time();
  if (now - shape->last_taken < MIN_SNAPSHOT_GAP_US) {
    if (!shape->delayed) {
      const guint wait_ms = guint((MIN_SNAPSHOT_GAP_US - (now - shape->last_taken)) / 1000) + 1;
      shape->delayed = g_timeout_add(wait_ms, [](gpointer data) -> gboolean {
        auto* s = static_cast<Shape*>(data);
        s->delayed = 0;
        if (auto* holder = static_cast<Holder*>(g_object_get_data(G_OBJECT(s->window), SHAPE_KEY)))
          take_snapshot(*holder);
        return G_SOURCE_REMOVE;
      }, shape.get());
    }
    return;
  }
  shape->in_flight = true;
  shape->last_taken = now;
  webkit_web_view_get_snapshot(shape->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, shape->cancel, &on_snapshot,
                               new std::weak_ptr<Shape>(shape));
}

// Composited: the whole window, clear pixels and all, as the compositor blends it.
void follow_compositing(const Holder& shape) {
  if (!composited(shape->window)) return take_snapshot(shape);
  if (!shape->shaped) return;
  gtk_widget_shape_combine_region(shape->window, nullptr);
  shape->shaped = false;
  if (shape->current) cairo_region_destroy(shape->current);
  shape->current = nullptr;
}

Holder* holder_of(gpointer window) { return static_cast<Holder*>(g_object_get_data(G_OBJECT(window), SHAPE_KEY)); }

}  // namespace

void shape_when_not_composited(GtkWidget* window, WebKitWebView* view) {
  auto* holder = new Holder(std::make_shared<Shape>());
  (*holder)->window = window;
  (*holder)->view = view;
  g_object_set_data_full(G_OBJECT(window), SHAPE_KEY, holder, [](gpointer p) { delete static_cast<Holder*>(p); });
  g_signal_connect(window, "composited-changed", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     if (auto* h = holder_of(w)) follow_compositing(*h);
                   }),
                   nullptr);
  g_signal_connect(window, "map", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     if (auto* h = holder_of(w)) follow_compositing(*h);
                   }),
                   nullptr);
  // After the page's pixels reached the window: what it paints now is what the shape follows.
  g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer w) -> gboolean {
                           if (auto* h = holder_of(w)) take_snapshot(*h);
                           return FALSE;
                         }),
                         window);
}

}  // namespace fw::gtk

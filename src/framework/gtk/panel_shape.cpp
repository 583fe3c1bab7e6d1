// Transparent windows on a screen without a compositor. Their pixels have an alpha channel,
// but only a compositing manager blends it: without one the X server shows the clear pixels as
// they are stored, black. There the window is shaped (the X shape extension) to the pixels its
// page paints more than half opaque, read from a snapshot of the page after each repaint; when
// a compositor starts the shape is taken off again, and put back when it stops.
//
// What the web view paints into such a window needs three things of ours:
// - Painted through GL (the views paint on the processor now: backend.cpp), the view's frames
//   landed only in repaints of all of it: in a repaint of a part it painted nothing. A window
//   that GDK knows to be shaped has every repaint clipped to its shape (the card stayed black),
//   so the shape is set on the X window behind GDK's back.
// - After a hidden view is shown, its first frame comes a while later on a loaded machine (it
//   took seconds through GL), and until then it paints nothing. The snapshot is the page as it
//   is now: it is painted behind what the view paints, where the view has nothing of its own
//   (and the snapshot fills what the X server exposes, when the shape grows or another window
//   moves off the panel).
// - The first frame a person sees is right: a window is shaped to nothing when it is realized
//   and whenever it is hidden, so it shows nothing until the snapshot after its first repaint
//   gives the shape of its card (never the whole window black, nor a stale shape of a page
//   that has changed since). A window that is to show quickly (quick add: typed into at once)
//   keeps its card's shape and snapshot over a hide instead, and takes one while it paints
//   unseen: that snapshot came 40 to 100 ms after the map on a loaded machine, and until then
//   the keys typed were on the page but not on the screen. Its showing shows the card at once,
//   and the snapshot after its first repaint waits for the page to be still, as once any card
//   shows (at most MAX_SNAPSHOT_WAIT_US after the map): a page changed while hidden shows the
//   shape it had until then.
// - A page is followed only once it has loaded: before its scripts have run it is the bare
//   document, opaque where the page will be clear (a panel shown while its page still loads
//   took the whole window's shape from it, and showed black once the page's own frame came).
//   A new load starts from nothing again.
#include "framework/gtk/internal.h"
#include "framework/gtk/opaque_region.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace fw::gtk {

namespace {

constexpr const char* SHAPE_KEY = "tamblor-shape";
constexpr const char* UNSEEN_KEY = "tamblor-unseen";
// Repaints closer together than this share one snapshot (a caret blinks, typing repaints).
constexpr gint64 MIN_SNAPSHOT_GAP_US = 80 * 1000;
// Once the window shows its card, a snapshot waits until the page has not repainted for
// MIN_SNAPSHOT_GAP_US, though never longer than this after the last one.
constexpr gint64 MAX_SNAPSHOT_WAIT_US = 500 * 1000;

struct Shape {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GCancellable* cancel = g_cancellable_new();
  bool in_flight = false;
  bool again = false;                 // a repaint came while a snapshot was under way
  bool shaped = false;                // a shape is set on the window
  bool loaded = false;                // the page has loaded: its snapshots are its own
  bool keep = false;                  // keeps its card's shape over a hide (shape_when_not_composited)
  unsigned late_ms = 0;               // the test setting's delay of each snapshot
  unsigned maps = 0;                  // which map of the window's: a snapshot of an earlier one is no showing's
  gint64 mapped_at = 0;               // when
  unsigned load = 0;                  // which load of the view's: a snapshot of an earlier one is no use
  guint delayed = 0;                  // the timeout of a snapshot held back by MIN_SNAPSHOT_GAP_US
  gint64 last_taken = 0;
  cairo_region_t* current = nullptr;  // the shape set
  cairo_surface_t* picture = nullptr;  // the snapshot it came from, painted behind the view's pixels

  ~Shape() {
    g_cancellable_cancel(cancel);
    g_object_unref(cancel);
    if (delayed) g_source_remove(delayed);
    forget();
  }
  void forget() {
    if (current) cairo_region_destroy(current);
    if (picture) cairo_surface_destroy(picture);
    current = nullptr;
    picture = nullptr;
  }
};

using Holder = std::shared_ptr<Shape>;

bool composited(GtkWidget* window) { return gdk_screen_is_composited(gtk_widget_get_screen(window)); }

bool is_unseen(GtkWidget* window) { return g_object_get_data(G_OBJECT(window), UNSEEN_KEY) != nullptr; }

// The bounding shape of the window's X window: `region` in the window's coordinates, or none
// (unshaped). Pointer input follows it: the X server takes input only inside the bounding shape.
void set_x_shape(GtkWidget* window, const cairo_region_t* region) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return;
  GdkDisplay* display = gdk_window_get_display(gdk_window);
  Display* x = gdk_x11_display_get_xdisplay(display);
  int event_base = 0, error_base = 0;
  if (!XShapeQueryExtension(x, &event_base, &error_base)) return;
  const ::Window xid = gdk_x11_window_get_xid(gdk_window);
  gdk_x11_display_error_trap_push(display);
  if (!region) {
    XShapeCombineMask(x, xid, ShapeBounding, 0, 0, None, ShapeSet);
  } else {
    const int scale = gdk_window_get_scale_factor(gdk_window);
    const int n = cairo_region_num_rectangles(region);
    std::vector<XRectangle> rects;
    rects.reserve(std::size_t(n));
    for (int i = 0; i < n; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region, i, &r);
      rects.push_back({short(r.x * scale), short(r.y * scale), static_cast<unsigned short>(r.width * scale),
                       static_cast<unsigned short>(r.height * scale)});
    }
    XShapeCombineRectangles(x, xid, ShapeBounding, 0, 0, rects.data(), n, ShapeSet, Unsorted);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
}

// Nothing of the window shows (until a snapshot gives its shape).
void shape_to_nothing(Shape& shape) {
  shape.forget();
  shape.current = cairo_region_create();
  set_x_shape(shape.window, shape.current);
  shape.shaped = true;
}

// `waited`: its time has come (snapshot_later).
void take_snapshot(const Holder& shape, bool waited = false);

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data);

// A snapshot under way: for which shape, of which load, in which map. `done`: the one taken
// while the window painted unseen (snapshot_for_next_showing), and what runs once it came.
struct Taken {
  std::weak_ptr<Shape> shape;
  unsigned load;
  unsigned maps;
  std::function<void()> done;
};

// A snapshot of the page as it is now, with a transparent background, for `shape`'s load and map.
void ask_snapshot(const Holder& shape, std::function<void()> done) {
  webkit_web_view_get_snapshot(shape->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                               shape->cancel, &on_snapshot, new Taken{shape, shape->load, shape->maps, std::move(done)});
}

// The page's pixels more than half opaque in `surface`, from now on the shape (and its picture)
// of the window: set on the X window too unless `x_too` is false (shown unseen, shaped to
// nothing). `card_only`: not if the page paints nothing there (answers whether it took it).
bool take_shape(Shape& shape, cairo_surface_t* surface, bool x_too, bool card_only = false) {
  cairo_region_t* region = opaque_region(surface);
  if (card_only && cairo_region_is_empty(region)) {
    cairo_region_destroy(region);
    return false;
  }
  if (shape.picture) cairo_surface_destroy(shape.picture);
  shape.picture = cairo_surface_reference(surface);
  if (shape.current && cairo_region_equal(region, shape.current)) {
    cairo_region_destroy(region);
    return true;
  }
  // What the shape takes in anew is exposed, and so repainted, picture and all.
  if (x_too) set_x_shape(shape.window, region);
  if (shape.current) cairo_region_destroy(shape.current);
  shape.current = region;
  return true;
}

// The snapshot `taken` (null: none came), for the shape it was asked for; takes `surface`.
void use_snapshot(Taken& taken, cairo_surface_t* surface) {
  Holder shape = taken.shape.lock();
  // A snapshot of another load or showing, or that comes once a compositor runs, is not used.
  const bool of_load = shape && surface && shape->shaped && shape->loaded && taken.load == shape->load &&
                       !composited(shape->window);
  const bool usable = of_load && taken.maps == shape->maps;
  const bool unseen = shape && is_unseen(shape->window), mapped = shape && gtk_widget_get_mapped(shape->window);
  if (taken.done) {
    // Painted unseen (and perhaps hidden since, not shown again): the shape its next showing
    // starts from. The X window takes it only once it is no longer shaped to nothing. Not a
    // snapshot without a card (the page's first frames not painted yet). A showing that ended
    // the unseen painting before it came and shows nothing yet shows the card by it until its
    // own snapshot comes.
    if (usable && (unseen || !mapped))
      take_shape(*shape, surface, !unseen, true);
    else if (of_load && mapped && !unseen && cairo_region_is_empty(shape->current))
      take_shape(*shape, surface, true, true);
    if (surface) cairo_surface_destroy(surface);
    taken.done();
    return;
  }
  if (!shape) {
    if (surface) cairo_surface_destroy(surface);
    return;
  }
  shape->in_flight = false;
  if (usable && mapped && !unseen) take_shape(*shape, surface, true);
  if (surface) cairo_surface_destroy(surface);
  if (shape->again) {
    shape->again = false;
    take_snapshot(shape);
  }
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Taken> taken(static_cast<Taken*>(data));
  GError* e = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &e);
  if (e) g_error_free(e);
  Holder shape = taken->shape.lock();
  if (!shape || !shape->late_ms) return use_snapshot(*taken, surface);
  // The test setting's late snapshot: used when its time comes, still under way until then.
  struct Late {
    std::unique_ptr<Taken> taken;
    cairo_surface_t* surface;
  };
  g_timeout_add(shape->late_ms, [](gpointer data) -> gboolean {
    std::unique_ptr<Late> late(static_cast<Late*>(data));
    use_snapshot(*late->taken, late->surface);
    return G_SOURCE_REMOVE;
  }, new Late{std::move(taken), surface});
}

// The snapshot held back, taken when its time comes.
void snapshot_later(const Holder& shape, gint64 wait_us) {
  if (shape->delayed) g_source_remove(shape->delayed);
  shape->delayed = g_timeout_add(guint(wait_us / 1000) + 1, [](gpointer data) -> gboolean {
    auto* s = static_cast<Shape*>(data);
    s->delayed = 0;
    if (auto* holder = static_cast<Holder*>(g_object_get_data(G_OBJECT(s->window), SHAPE_KEY)))
      take_snapshot(*holder, true);
    return G_SOURCE_REMOVE;
  }, shape.get());
}

// A snapshot makes the page paint, and the frame of a change that came right after it (a key
// typed) reached the screen only with the next change: typed 40 ms a key, every other key came
// a key late, and the last one of a title not at all. So once the window shows its card the
// snapshot after a repaint waits for the page to be still (the last key typed, a caret's blink),
// and comes at once only while the window still shows nothing of its page (a showing's first
// repaint gives the card its shape).
void take_snapshot(const Holder& shape, bool waited) {
  if (composited(shape->window) || !gtk_widget_get_mapped(shape->window) || !shape->loaded || is_unseen(shape->window))
    return;
  if (shape->in_flight) {
    shape->again = true;
    return;
  }
  const gint64 now = g_get_monotonic_time();
  // A card kept over a hide shows from the map on: the showing's first snapshot waits for the
  // page to be still too, though never longer than MAX_SNAPSHOT_WAIT_US after the map.
  const bool showing = shape->current && !cairo_region_is_empty(shape->current);
  if (showing && !waited) {
    // From the map, or from the last snapshot if one was asked since.
    const gint64 since = std::max(shape->last_taken, shape->mapped_at);
    const gint64 longest = MAX_SNAPSHOT_WAIT_US - (now - since);
    snapshot_later(shape, std::max<gint64>(0, std::min(MIN_SNAPSHOT_GAP_US, longest)));
    return;
  }
  if (now - shape->last_taken < MIN_SNAPSHOT_GAP_US) {
    if (!shape->delayed) snapshot_later(shape, MIN_SNAPSHOT_GAP_US - (now - shape->last_taken));
    return;
  }
  shape->in_flight = true;
  shape->last_taken = now;
  ask_snapshot(shape, {});
}

// Composited: the whole window, clear pixels and all, as the compositor blends it. Not
// composited: nothing until the snapshot of what the page paints now (when the compositor has
// just stopped, the clear pixels would otherwise show black until then).
void follow_compositing(const Holder& shape) {
  if (!gtk_widget_get_realized(shape->window) || is_unseen(shape->window)) return;
  if (composited(shape->window)) {
    if (!shape->shaped) return;
    set_x_shape(shape->window, nullptr);
    shape->shaped = false;
    shape->forget();
    return;
  }
  if (!shape->shaped) shape_to_nothing(*shape);
  take_snapshot(shape);
}

// The snapshot, where the shape shows it, behind what the view has painted into `cr`.
void paint_behind(cairo_t* cr, const Shape& shape) {
  if (!shape.shaped || !shape.picture) return;
  cairo_save(cr);
  // Only what the shape shows: the rest would be carried to the X server for nothing.
  gdk_cairo_region(cr, shape.current);
  cairo_clip(cr);
  cairo_set_source_surface(cr, shape.picture, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OVER);
  cairo_paint(cr);
  cairo_restore(cr);
}

Holder* holder_of(gpointer window) { return static_cast<Holder*>(g_object_get_data(G_OBJECT(window), SHAPE_KEY)); }

}  // namespace

// GDK's own reckoning adds the rectangles one by one, and takes tens of milliseconds of the
// main thread for a panel's page (over a hundred on a loaded machine): here a row's runs of
// such pixels are found once, and rows alike are one band of rectangles.
cairo_region_t* opaque_region(cairo_surface_t* surface) {
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(surface, &sx, &sy);
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32 || sx != 1 || sy != 1)
    return gdk_cairo_region_create_from_surface(surface);
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::vector<cairo_rectangle_int_t> rects;
  std::vector<std::pair<int, int>> band, row;  // runs [from, to) of the band's rows, of this row
  int band_top = 0;
  const auto close_band = [&](int bottom) {
    for (const auto& [from, to] : band) rects.push_back({from, band_top, to - from, bottom - band_top});
  };
  for (int y = 0; y < height; ++y) {
    const auto* pixels = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
    row.clear();
    for (int x = 0; x < width;) {
      while (x < width && (pixels[x] >> 24) < 128) ++x;
      const int from = x;
      while (x < width && (pixels[x] >> 24) >= 128) ++x;
      if (x > from) row.emplace_back(from, x);
    }
    if (row == band) continue;
    close_band(y);
    band.swap(row);
    band_top = y;
  }
  close_band(height);
  return cairo_region_create_rectangles(rects.data(), int(rects.size()));
}

void set_unseen(GtkWidget* window, bool unseen) {
  if (unseen == is_unseen(window)) return;
  g_object_set_data(G_OBJECT(window), UNSEEN_KEY, unseen ? GINT_TO_POINTER(1) : nullptr);
  Holder* h = holder_of(window);
  if (unseen) {
    cairo_region_t* nothing = cairo_region_create();
    set_x_shape(window, nothing);
    cairo_region_destroy(nothing);
  } else {
    // The shape it had (compositing may have started or stopped meanwhile: followed anew).
    set_x_shape(window, h && (*h)->shaped ? (*h)->current : nullptr);
    if (h) follow_compositing(*h);
  }
}

bool snapshot_for_next_showing(GtkWidget* window, std::function<void()> done) {
  Holder* h = holder_of(window);
  if (!h || !(*h)->keep || !(*h)->loaded || !is_unseen(window) || composited(window)) return false;
  ask_snapshot(*h, std::move(done));
  return true;
}

void shape_when_not_composited(GtkWidget* window, WebKitWebView* view, bool keep_over_hide, unsigned late_ms) {
  auto* holder = new Holder(std::make_shared<Shape>());
  (*holder)->window = window;
  (*holder)->view = view;
  (*holder)->keep = keep_over_hide;
  (*holder)->late_ms = late_ms;
  g_object_set_data_full(G_OBJECT(window), SHAPE_KEY, holder, [](gpointer p) { delete static_cast<Holder*>(p); });
  g_signal_connect(window, "composited-changed", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     if (auto* h = holder_of(w)) follow_compositing(*h);
                   }),
                   nullptr);
  // A new X window (the first showing, or after an unrealize): shaped before its first map. Its
  // shape comes from the snapshot after its first repaint, the one GTK makes when it maps: one
  // asked for at the map itself may see the page before the view is shown (opaque, black
  // where it is clear).
  g_signal_connect_after(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                           if (auto* h = holder_of(w)) {
                             (*h)->shaped = false;
                             (*h)->forget();
                             follow_compositing(*h);
                           }
                         }),
                         nullptr);
  // A page that starts loading shows nothing until it has loaded, then its snapshots give the shape.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer w) {
                     auto* h = holder_of(w);
                     if (!h) return;
                     if (event == WEBKIT_LOAD_STARTED) {
                       (*h)->loaded = false;
                       ++(*h)->load;
                       if ((*h)->shaped) shape_to_nothing(**h);
                     } else if (event == WEBKIT_LOAD_FINISHED) {
                       (*h)->loaded = true;
                       take_snapshot(*h);
                     }
                   }),
                   window);
  // Hidden: the next showing starts from nothing rather than from this page's shape, unless
  // the window keeps its card's shape (and picture) over a hide.
  g_signal_connect(window, "unmap", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     auto* h = holder_of(w);
                     if (!h || !(*h)->shaped) return;
                     const Shape& s = **h;
                     if (s.keep && s.picture && s.current && !cairo_region_is_empty(s.current)) return;
                     shape_to_nothing(**h);
                   }),
                   nullptr);
  // A new showing (or one unseen): what it shows of a shape kept over a hide is yet to be
  // followed by a snapshot of its own.
  g_signal_connect(window, "map", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     if (auto* h = holder_of(w)) {
                       ++(*h)->maps;
                       (*h)->mapped_at = g_get_monotonic_time();
                     }
                   }),
                   nullptr);
  // Once the view has painted: the page's snapshot behind what it painted, where it painted
  // nothing of its own (it clears its clear background first, and has no frame yet after a
  // showing: painted before the view, the snapshot was cleared again, and a card shaped by
  // it showed black until the view's frame came). Then what the page paints now is what the
  // shape follows.
  g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer w) -> gboolean {
                           auto* h = holder_of(w);
                           if (!h) return FALSE;
                           paint_behind(cr, **h);
                           take_snapshot(*h);
                           return FALSE;
                         }),
                         window);
}

}  // namespace fw::gtk

// The shape of a transparent panel on a screen without a compositor: the pixels of its page's
// snapshot more than half opaque. It is the region GDK reckons, for pages as panels paint them.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "framework/gtk/opaque_region.h"

namespace {

// Adds a closed rectangle with quarter circles of radius `r` to the path, clockwise from the top
// right. `cairo_arc` draws the straight side from the end of the previous arc. The new sub-path
// keeps a line from being drawn from an earlier shape, so several can share one fill.
void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

TEST(OpaqueRegion, IsTheOneGdkReckons) {
  const std::vector<std::pair<const char*, std::function<void(cairo_t*)>>> pages = {
      {"nothing painted", [](cairo_t*) {}},
      {"all of it opaque", [](cairo_t* cr) { cairo_paint(cr); }},
      {"a card with smoothed round corners over a faint shadow",
       [](cairo_t* cr) {
         // An alpha of 0.18 is under the half, so shadow showing beyond the card must stay out of
         // the region.
         cairo_set_source_rgba(cr, 0, 0, 0, 0.18);
         rounded(cr, 134.5, 266.5, 612, 70, 14);
         cairo_fill(cr);
         cairo_set_source_rgba(cr, 1, 1, 1, 1);
         // Fractional coordinates put the edges between pixels, giving smoothed edge pixels with
         // partial alpha on straight sides as well as corners.
         rounded(cr, 140.3, 260.6, 600, 56, 8);
         cairo_fill(cr);
       }},
      {"two cards and a ring with a hole",
       [](cairo_t* cr) {
         cairo_set_source_rgba(cr, 1, 1, 1, 1);
         rounded(cr, 8, 8, 354, 110, 12);
         rounded(cr, 8, 200, 354, 300, 12);
         cairo_fill(cr);
         // Both circles run in the same direction, so the default winding rule would fill the
         // inner one; even-odd leaves it as a hole.
         cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
         cairo_arc(cr, 600, 500, 120, 0, 2 * G_PI);
         cairo_new_sub_path(cr);
         cairo_arc(cr, 600, 500, 60, 0, 2 * G_PI);
         cairo_fill(cr);
       }},
      {"alpha on both sides of the half, in small patches",
       [](cairo_t* cr) {
         // Alpha crosses the half between i = 127 (0.498) and i = 128 (0.502). Patches start 3
         // pixels apart and are at most 3 wide, so none overlap and each keeps its own alpha.
         for (int i = 0; i < 256; ++i) {
           cairo_set_source_rgba(cr, 0.2, 0.4, 0.6, i / 255.0);
           cairo_rectangle(cr, i * 3, (i * 7) % 700, 1 + i % 3, 1 + i % 5);
           cairo_fill(cr);
         }
       }},
      {"the last column and row, and a column one pixel wide",
       [](cairo_t* cr) {
         // The page is 880 by 720, so x = 879 and y = 719 are the last column and row, where a run
         // of pixels ends with the surface itself.
         cairo_rectangle(cr, 879, 0, 1, 720);
         cairo_rectangle(cr, 0, 719, 880, 1);
         cairo_rectangle(cr, 400, 0, 1, 300);
         cairo_fill(cr);
       }},
  };
  for (const auto& [what, paint] : pages) {
    // A new ARGB32 surface starts fully transparent, so the page that paints nothing has an empty
    // region.
    cairo_surface_t* page = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 880, 720);
    cairo_t* cr = cairo_create(page);
    paint(cr);
    cairo_destroy(cr);
    cairo_region_t* ours = fw::gtk::opaque_region(page);
    cairo_region_t* gdks = gdk_cairo_region_create_from_surface(page);
    // The extents serve only the failure message; the check itself compares the whole regions.
    cairo_rectangle_int_t a, b;
    cairo_region_get_extents(ours, &a);
    cairo_region_get_extents(gdks, &b);
    EXPECT_TRUE(cairo_region_equal(ours, gdks))
        << what << ": ours " << cairo_region_num_rectangles(ours) << " rectangles within " << a.x << "," << a.y << " "
        << a.width << "x" << a.height << ", GDK's " << cairo_region_num_rectangles(gdks) << " within " << b.x << ","
        << b.y << " " << b.width << "x" << b.height;
    cairo_region_destroy(ours);
    cairo_region_destroy(gdks);
    cairo_surface_destroy(page);
  }
}

}  // namespace

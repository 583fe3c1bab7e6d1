// The pixels of a transparent window's page more than half opaque, as a region: what the
// window is shaped to on a screen without a compositor (panel_shape.cpp).
#pragma once

#include <cairo.h>

namespace fw::gtk {

// The same region as gdk_cairo_region_create_from_surface, found in one pass over an ARGB32
// image (other surfaces, and scaled ones, go to GDK). The caller owns it.
cairo_region_t* opaque_region(cairo_surface_t* surface);

}  // namespace fw::gtk

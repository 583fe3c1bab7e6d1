// Saves the whole X screen as a PNG: gtk_screenshot <file.png>. The screenshot script runs it
// on the private X server next to the application.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <file.png>\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  GError* e = nullptr;
  if (!shot || !gdk_pixbuf_save(shot, argv[1], "png", &e, nullptr)) {
    std::fprintf(stderr, "the screen could not be saved: %s\n", e ? e->message : "no image");
    return 1;
  }
  g_object_unref(shot);
  return 0;
}

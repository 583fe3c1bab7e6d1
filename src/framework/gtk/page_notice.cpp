// A notice in place of a window's page, drawn with the toolkit's own widgets: it has to show
// when the page cannot (its web process gone, or ending again at every start).
#include "framework/gtk/internal.h"

namespace fw::gtk {

namespace {

// These widget names are the only link between the builder and the later lookups: no pointers to
// the parts are kept, so a part renamed in one place is no longer found.
constexpr const char* NOTICE_HEADING = "notice-heading";
constexpr const char* NOTICE_TEXT = "notice-text";
constexpr const char* NOTICE_ACTION = "notice-action";

// Depth-first search that tests the widget itself before its children. A button can therefore
// match, but its inner label is never visited. The result is borrowed from the widget tree, null
// when nothing carries the name.
GtkWidget* find_notice_part(GtkWidget* widget, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget) || GTK_IS_BUTTON(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_notice_part(GTK_WIDGET(c->data), name);
  // Only the list is ours to free; the container still owns the children.
  g_list_free(children);
  return found;
}

}  // namespace

GtkWidget* make_page_notice(const std::string& heading, const std::string& text, const std::string& action,
                            std::function<void()> on_action) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(box, 32);
  gtk_widget_set_margin_end(box, 32);

  GtkWidget* title = gtk_label_new(nullptr);
  gtk_widget_set_name(title, NOTICE_HEADING);
  // The heading is escaped as it goes into the markup: a plain "A & B" would otherwise fail to
  // parse.
  gchar* markup = g_markup_printf_escaped("<span size=\"x-large\" weight=\"bold\">%s</span>", heading.c_str());
  gtk_label_set_markup(GTK_LABEL(title), markup);
  g_free(markup);
  GtkWidget* line = gtk_label_new(text.c_str());
  gtk_widget_set_name(line, NOTICE_TEXT);
  gtk_label_set_line_wrap(GTK_LABEL(line), TRUE);
  // Caps the natural width at about 48 characters, so a long text wraps instead of asking for one
  // wide line.
  gtk_label_set_max_width_chars(GTK_LABEL(line), 48);
  gtk_label_set_justify(GTK_LABEL(line), GTK_JUSTIFY_CENTER);
  GtkWidget* button = gtk_button_new_with_label(action.c_str());
  gtk_widget_set_name(button, NOTICE_ACTION);
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  // Needed for the gtk_widget_grab_default call in focus_page_notice.
  gtk_widget_set_can_default(button, TRUE);
  // The callback outlives this call on the heap; the signal closure deletes it when the button
  // goes.
  auto* handler = new std::function<void()>(std::move(on_action));
  g_signal_connect_data(
      button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
      handler, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));

  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), line, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 8);
  gtk_widget_show_all(box);
  return box;
}

// Call it once the notice is inside its window, since focus and default belong to the toplevel.
void focus_page_notice(GtkWidget* notice) {
  if (GtkWidget* button = find_notice_part(notice, NOTICE_ACTION)) {
    gtk_widget_grab_focus(button);
    gtk_widget_grab_default(button);
  }
}

std::optional<NoticeTexts> read_page_notice(GtkWidget* notice) {
  GtkWidget* heading = find_notice_part(notice, NOTICE_HEADING);
  GtkWidget* text = find_notice_part(notice, NOTICE_TEXT);
  GtkWidget* action = find_notice_part(notice, NOTICE_ACTION);
  if (!heading || !text || !action) return std::nullopt;
  NoticeTexts out;
  // Returns the text without markup, so the heading reads as it was passed in.
  out.heading = gtk_label_get_text(GTK_LABEL(heading));
  out.text = gtk_label_get_text(GTK_LABEL(text));
  out.action = gtk_button_get_label(GTK_BUTTON(action));
  // True only while the window itself has the keyboard focus too.
  out.action_focused = gtk_widget_has_focus(action);
  return out;
}

}  // namespace fw::gtk

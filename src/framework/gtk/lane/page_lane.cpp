// The byte lane: a module the web engine loads into each of its web processes, which gives the
// page script of a top-level document a way to the application's process that carries bytes as
// bytes. The engine's script message channel carries only values it can write as JSON, so a
// byte view there must travel as base64 text, which the engine copies and converts several
// times between its processes; here a call's text and byte views go into one sealed memory
// file whose descriptor travels with an engine user message, and an answer's byte arrays come
// back the same way, straight into Uint8Arrays of the page.
//
// The page sees one function, `__tamblorLane(receive)`, on its window from the start of the
// document. The page script takes it before any page code runs, removes it, and calls it once:
// it answers the `send(text, views)` function and from then on hands `receive(text, parts)`
// every answer the application sends this way. A second call in the same document gets null.
//
// Messages (the framework's backend reads and writes the same): name, parameters "(tat)" (the
// length of the text, the lengths of the byte parts), and one descriptor of a memory file that
// holds the text and then each part, back to back.
//   "tamblor-call"    page -> application: a page call (the text is the call's JSON)
//   "tamblor-answer"  application -> page: an answer whose byte arrays are the parts
//
// This module runs inside the engine's process: it is built without the sanitizers of the rest
// of the tree and links nothing of ours.
#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <vector>

#include "lane_wire.h"

namespace {

using tamblor_lane::ANSWER;
using tamblor_lane::CALL;
using tamblor_lane::read_at;

constexpr const char* STATE_KEY = "tamblor-lane";
constexpr const char* GLOBAL_NAME = "__tamblorLane";

// One page's lane: the receiving function of its current document, once the page script
// asked for the lane.
struct Lane {
  WebKitWebPage* page = nullptr;  // not held: the lane lives as the page's data
  JSCValue* receive = nullptr;
  bool taken = false;  // the current document took its lane
  ~Lane() { reset(); }
  void reset() {
    if (receive) g_object_unref(receive);
    receive = nullptr;
    taken = false;
  }
};

// send(text, views): throws in the page when the call cannot be handed over.
void lane_send(const char* text, JSCValue* views, gpointer data) {
  auto* lane = static_cast<Lane*>(data);
  JSCContext* ctx = jsc_value_get_context(views);
  const std::size_t text_size = text ? std::strlen(text) : 0;
  std::vector<tamblor_lane::Piece> pieces{{text, text_size}};
  std::vector<JSCValue*> held;
  const auto release = [&] {
    for (JSCValue* v : held) g_object_unref(v);
  };
  if (jsc_value_is_array(views)) {
    JSCValue* length = jsc_value_object_get_property(views, "length");
    const double count = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
    if (length) g_object_unref(length);
    for (guint i = 0; i < count; ++i) {
      JSCValue* view = jsc_value_object_get_property_at_index(views, i);
      held.push_back(view);
      if (!jsc_value_is_typed_array(view) || jsc_value_typed_array_get_type(view) != JSC_TYPED_ARRAY_UINT8) {
        release();
        jsc_context_throw(ctx, "a byte part must be a Uint8Array");
        return;
      }
      gsize size = 0;
      auto* bytes = static_cast<const uint8_t*>(jsc_value_typed_array_get_data(view, &size));
      pieces.push_back({bytes, size});
    }
  }
  int fd = tamblor_lane::sealed_file(CALL, pieces);
  release();
  if (fd < 0) {
    jsc_context_throw(ctx, "the call could not be written for the application");
    return;
  }
  GVariantBuilder lengths;
  g_variant_builder_init(&lengths, G_VARIANT_TYPE("at"));
  for (std::size_t i = 1; i < pieces.size(); ++i) g_variant_builder_add(&lengths, "t", static_cast<guint64>(pieces[i].size));
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  GVariant* params = g_variant_new("(tat)", static_cast<guint64>(text_size), &lengths);
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(CALL, params, fds);
  g_object_unref(fds);
  webkit_web_page_send_message_to_view(lane->page, message, nullptr, nullptr, nullptr);
}

// __tamblorLane(receive): the send function, once per document.
JSCValue* lane_take(JSCValue* receive, gpointer data) {
  auto* lane = static_cast<Lane*>(data);
  JSCContext* ctx = jsc_value_get_context(receive);
  if (lane->taken || !jsc_value_is_function(receive)) return jsc_value_new_null(ctx);
  lane->taken = true;
  lane->receive = JSC_VALUE(g_object_ref(receive));
  return jsc_value_new_function(ctx, "send", G_CALLBACK(lane_send), lane, nullptr, G_TYPE_NONE, 2, G_TYPE_STRING,
                                JSC_TYPE_VALUE);
}

Lane* lane_of(WebKitWebPage* page) {
  auto* lane = static_cast<Lane*>(g_object_get_data(G_OBJECT(page), STATE_KEY));
  if (!lane) {
    lane = new Lane;
    lane->page = page;
    g_object_set_data_full(G_OBJECT(page), STATE_KEY, lane, [](gpointer p) { delete static_cast<Lane*>(p); });
  }
  return lane;
}

// Every new document of a top-level frame starts with a lane of its own.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  Lane* lane = lane_of(page);
  lane->reset();
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* take = jsc_value_new_function(ctx, GLOBAL_NAME, G_CALLBACK(lane_take), lane, nullptr, JSC_TYPE_VALUE, 1,
                                          JSC_TYPE_VALUE);
  jsc_context_set_value(ctx, GLOBAL_NAME, take);
  g_object_unref(take);
  g_object_unref(ctx);
}

// An answer: its text and parts read out of the memory file, the parts straight into
// Uint8Arrays, then handed to the page script's receiving function.
gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), ANSWER) != 0) return FALSE;
  Lane* lane = lane_of(page);
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!lane->receive || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tat)")) || !fds ||
      g_unix_fd_list_get_length(fds) != 1)
    return TRUE;
  int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return TRUE;
  guint64 text_size = 0;
  GVariant* lengths = nullptr;
  g_variant_get(params, "(t@at)", &text_size, &lengths);
  JSCContext* ctx = jsc_value_get_context(lane->receive);
  std::vector<char> text(text_size + 1, '\0');
  bool ok = read_at(fd, text.data(), text_size, 0);
  GPtrArray* parts = g_ptr_array_new_with_free_func(g_object_unref);
  off_t at = static_cast<off_t>(text_size);
  gsize count = 0;
  const auto* sizes = static_cast<const guint64*>(g_variant_get_fixed_array(lengths, &count, sizeof(guint64)));
  for (gsize i = 0; ok && i < count; ++i) {
    JSCValue* part = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, sizes[i]);
    g_ptr_array_add(parts, part);
    gsize size = 0;
    void* into = jsc_value_typed_array_get_data(part, &size);
    ok = size == sizes[i] && (size == 0 || read_at(fd, into, size, at));
    at += static_cast<off_t>(size);
  }
  close(fd);
  g_variant_unref(lengths);
  if (ok) {
    JSCValue* list = jsc_value_new_array_from_garray(ctx, parts);
    JSCValue* result =
        jsc_value_function_call(lane->receive, G_TYPE_STRING, text.data(), JSC_TYPE_VALUE, list, G_TYPE_NONE);
    if (result) g_object_unref(result);
    g_object_unref(list);
    // An exception of the page's receiver stays in the page's console, not here.
    jsc_context_clear_exception(ctx);
  }
  g_ptr_array_unref(parts);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  lane_of(page);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}

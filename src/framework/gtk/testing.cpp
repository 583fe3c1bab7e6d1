#include "framework/gtk/testing.h"

#include "framework/gtk/internal.h"
// Last: X11's macros would clash with the framework's names.
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <chrono>
#include <utility>

namespace fw::gtk::testing {

namespace {

Backend* gtk_backend(const App& app) { return dynamic_cast<Backend*>(detail::core_of(app).backend.get()); }

struct Evaluation {
  std::shared_ptr<std::atomic<bool>> alive;
  std::function<void(bool, std::string)> done;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Evaluation> e(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!e->alive->load()) {
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    return;
  }
  if (!value) {
    std::string why = error ? error->message : "the script did not finish";
    if (error) g_error_free(error);
    e->done(false, why);
    return;
  }
  std::string text = "null";
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "null";
    g_free(s);
  }
  g_object_unref(value);
  e->done(true, std::move(text));
}

}  // namespace

bool enable(const App& app, Hooks hooks) {
  auto* b = gtk_backend(app);
  if (!b) return false;
  b->set_test_hooks(std::move(hooks));
  return true;
}

void evaluate(const App& app, std::string_view label, const std::string& body,
              std::function<void(bool ok, std::string text)> done) {
  auto* b = gtk_backend(app);
  auto window = app.get_window(label);
  WebWindow* native = b && window ? b->web_window(*window) : nullptr;
  WebKitWebView* view = native ? web_view_of(*native) : nullptr;
  if (!view) return done(false, "no window labelled " + std::string(label));
  // The value travels as JSON text; undefined (no return) as null.
  const std::string wrapped =
      "const value = await (async () => {\n" + body +
      "\n})();\nconst text = JSON.stringify(value);\nreturn text === undefined ? 'null' : text;";
  webkit_web_view_call_async_javascript_function(view, wrapped.data(), static_cast<gssize>(wrapped.size()), nullptr,
                                                 nullptr, nullptr, nullptr, &on_evaluated,
                                                 new Evaluation{b->alive(), std::move(done)});
}

std::optional<NativeState> native_state(const App& app, std::string_view label) {
  auto* b = gtk_backend(app);
  auto window = app.get_window(label);
  WebWindow* native = b && window ? b->web_window(*window) : nullptr;
  GtkWindow* w = native ? gtk_window_of(*native) : nullptr;
  if (!w) return std::nullopt;
  NativeState out;
  GtkWidget* widget = GTK_WIDGET(w);
  out.mapped = gtk_widget_get_mapped(widget);
  out.active = gtk_window_is_active(w);
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    out.x = frame.x;
    out.y = frame.y;
    out.width = frame.width;
    out.height = frame.height;
    if (GDK_IS_X11_WINDOW(gdk)) {
      out.xid = GDK_WINDOW_XID(gdk);
      Bool bounding = False, clip = False;
      int bx = 0, by = 0, cx = 0, cy = 0;
      unsigned bw = 0, bh = 0, cw = 0, ch = 0;
      GdkDisplay* display = gdk_window_get_display(gdk);
      gdk_x11_display_error_trap_push(display);
      if (XShapeQueryExtents(GDK_WINDOW_XDISPLAY(gdk), out.xid, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw,
                             &ch) &&
          bounding)
        out.shape = NativeState::Box{bx, by, int(bw), int(bh)};
      gdk_x11_display_error_trap_pop_ignored(display);
    }
  }
  if (GtkWidget* notice = page_notice_of(*native)) {
    if (auto texts = read_page_notice(notice))
      out.notice = NativeState::Notice{texts->heading, texts->text, texts->action, texts->action_focused};
  }
  return out;
}

namespace {
// A thread's wait in the scheduler's queues so far, in milliseconds, from its schedstat file:
// time it could have run but another thread had the processor (on a loaded machine, most of a
// long gap).
//
// Read from a descriptor opened once, into a buffer on the stack: the watch must not
// allocate. Under the sanitizers' allocator a malloc can wait on a lock that another thread
// holds while it frees millions of blocks, and a watch that allocated at every tick measured
// that wait, on a main loop with nothing else to do.
double queued_ms(int fd) {
  if (fd < 0) return 0;
  char text[128];
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  const char* end = text + got;
  // "<ran> <queued> <slices>", in nanoseconds.
  unsigned long long ran = 0, queued = 0;
  auto r = std::from_chars(text, end, ran);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != ' ') return 0;
  if (std::from_chars(r.ptr + 1, end, queued).ec != std::errc()) return 0;
  return static_cast<double>(queued) / 1e6;
}

// The main thread's own (opened by it: the watch's only caller).
int own_schedstat() {
  static const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  return fd;
}

// The X server's, found as the peer of the display's connection; -1 where that cannot be had
// (another display server, a remote one). A round trip to the server (GTK's reads of window
// properties, a sync) waits as long as the server waits for a processor, and on a loaded
// machine that is most of such a wait.
int x_server_schedstat() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return -1;
  struct ucred peer {};
  socklen_t size = sizeof peer;
  if (getsockopt(ConnectionNumber(GDK_DISPLAY_XDISPLAY(display)), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0)
    return -1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(peer.pid));
  return open(path, O_RDONLY | O_CLOEXEC);
}

// The calling thread's processor time so far in milliseconds, and how often it gave up the
// processor to wait (a sleep in poll, on a lock, for a page from the disk).
struct ThreadUse {
  double cpu_ms = 0;
  long waits = 0;
};
ThreadUse thread_use() {
  struct rusage use {};
  if (getrusage(RUSAGE_THREAD, &use) != 0) return {};
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return {ms(use.ru_utime) + ms(use.ru_stime), use.ru_nvcsw};
}

// The main loop's time in poll, counted apart: there the thread sleeps because it has nothing
// to do, and whatever keeps it there past its time (a timer's wake-up late on a loaded
// machine, a processor the host took) is nothing the application did. Outside it, any wait (a
// lock, the X server, the disk) is one the application made.
struct InPoll {
  double wall_ms = 0;
  double queued_ms = 0;
  long waits = 0;
};
GPollFunc glib_poll = nullptr;
pthread_t watched_thread;
InPoll in_poll;  // the watched thread's only

double clock_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

gint counted_poll(GPollFD* fds, guint count, gint timeout) {
  if (!pthread_equal(pthread_self(), watched_thread)) return glib_poll(fds, count, timeout);
  const long waits = thread_use().waits;
  const double queued = queued_ms(own_schedstat());
  const double start = clock_ms();
  const gint ready = glib_poll(fds, count, timeout);
  in_poll.wall_ms += clock_ms() - start;
  in_poll.queued_ms += queued_ms(own_schedstat()) - queued;
  in_poll.waits += thread_use().waits - waits;
  return ready;
}

// What one gap between two turns of the timer held the main thread for. A loaded machine
// stretches a gap in ways the scheduler's queue figure does not always show (a thread switched
// out while it still runs is now and then left out of it, and a virtual machine's processor
// taken by its host is not counted anywhere). So where the thread waited for nothing but poll
// in the gap, all it held was its own processor time. Where it waited for something else as
// well, that wait is the application's: the gap counts its time outside poll as the clock saw
// it, less the thread's own queue there and the X server's (whose round trips are most such
// waits), and never less than its processor time.
struct StallWatch {
  int x_server = x_server_schedstat();
  double last = clock_ms();
  double last_queued = queued_ms(own_schedstat());
  double last_x_queued = queued_ms(x_server);
  ThreadUse last_use = thread_use();
  InPoll last_in_poll = in_poll;
  Stalls longest;
  void tick() {
    const double now = clock_ms();
    const double queued = queued_ms(own_schedstat());
    const double x_queued = queued_ms(x_server);
    const ThreadUse use = thread_use();
    const double waited = now - last;
    const double cpu = use.cpu_ms - last_use.cpu_ms;
    const long other_waits = (use.waits - last_use.waits) - (in_poll.waits - last_in_poll.waits);
    const double outside = waited - (in_poll.wall_ms - last_in_poll.wall_ms);
    const double queued_outside = (queued - last_queued) - (in_poll.queued_ms - last_in_poll.queued_ms);
    const double held =
        other_waits > 0
            ? std::max(cpu, outside - std::max(0.0, queued_outside) - std::max(0.0, x_queued - last_x_queued))
            : cpu;
    longest.wall = std::max(longest.wall, waited);
    longest.held = std::max(longest.held, held);
    last = now;
    last_queued = queued;
    last_x_queued = x_queued;
    last_use = use;
    last_in_poll = in_poll;
  }
};
StallWatch* stall_watch = nullptr;  // the main thread's, for the process's life
}  // namespace

Stalls longest_main_thread_stall() {
  if (!stall_watch) {
    watched_thread = pthread_self();
    GMainContext* context = g_main_context_default();
    glib_poll = g_main_context_get_poll_func(context);
    g_main_context_set_poll_func(context, &counted_poll);
    stall_watch = new StallWatch;
    g_timeout_add(1, [](gpointer) -> gboolean {
      stall_watch->tick();
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }
  stall_watch->tick();
  return std::exchange(stall_watch->longest, Stalls{});
}

}  // namespace fw::gtk::testing

#include "framework/app_core.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fw::detail {

std::string random_hex(std::size_t bytes) {
  // Straight from the kernel: a keyed generator of our own would cost more to set up at
  // every start (the invoke key is made then) than the few bytes it is asked for.
  std::vector<unsigned char> buf(bytes);
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = getrandom(buf.data() + got, buf.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "the system's random source failed\n");
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : buf) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

ResponderCore::~ResponderCore() {
  if (!answered.exchange(true) && deliver) {
    SchemeResponse r;
    r.status = 500;
    r.headers = {{"Content-Type", "text/plain"}};
    r.body = "the handler of this scheme gave no answer";
    deliver(std::move(r));
  }
}

AppCore::AppCore(std::unique_ptr<Backend> b) : backend(std::move(b)) {
  if (!backend) backend = headless::make_backend();
  shortcuts = std::make_unique<GlobalShortcuts>(*backend);
  opener = std::make_unique<Opener>(*backend);
  clipboard = std::make_unique<Clipboard>(*backend);
  invoke_key = random_hex(16);
}

AppCore::~AppCore() {
  // The last handle went without run(): no App can be made any more, so no events either.
  close_unrun();
}

void AppCore::close_unrun() {
  if (torn_down) return;
  torn_down = true;
  for (auto& w : windows) {
    w->alive = false;
    w->page.reset();
    w->native.reset();
  }
  windows.clear();
  backend->close_loop();
  blocking.shutdown();
  tasks.shutdown();
  plugins.clear();
  backend->detach();
}

void AppCore::handle_going(const std::shared_ptr<AppCore>& self) {
  if (!self->loop().is_main_thread() || self->torn_down) return;
  {
    std::lock_guard lock(self->holds->mu);
    if (self->holds->count == 0) return;
    // This handle, and beside it only handles of worker holds (or none): the workers must not
    // be left to tear the application down. They end before this returns (the pools and
    // the listener are joined).
    if (self.use_count() - 1 > static_cast<long>(self->holds->count)) return;
  }
  self->close_unrun();
}

WorkerHold::WorkerHold(std::shared_ptr<WorkerHolds> holds, const std::weak_ptr<AppCore>& core)
    : holds_(std::move(holds)) {
  std::lock_guard lock(holds_->mu);
  auto c = core.lock();
  if (!c) return;
  ++holds_->count;
  app_.core_ = std::move(c);
}

WorkerHold::~WorkerHold() {
  if (!app_) return;
  if (app_.core_->loop().is_main_thread()) {
    // A hold that ends on the main thread is an ordinary handle there: it stops counting,
    // then goes as any handle of the main thread goes.
    {
      std::lock_guard lock(holds_->mu);
      --holds_->count;
    }
    app_ = App();
    return;
  }
  // Dropped before it stops counting, and outside the lock: should this still be the last
  // handle (an ordinary one outlived the main thread's), the teardown runs here.
  std::shared_ptr<AppCore> last = std::move(app_.core_);
  last.reset();
  std::lock_guard lock(holds_->mu);
  --holds_->count;
}

void AppCore::on_main(std::function<void()> job) {
  if (loop().is_main_thread())
    job();
  else
    loop().post(std::move(job));
}

void AppCore::fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

void AppCore::require_main(const char* what) const {
  if (backend->loop().is_main_thread()) return;
  std::fprintf(stderr, "%s may only be called on the main thread; it was called on another thread\n", what);
  std::fflush(stderr);
  std::abort();
}

std::shared_ptr<WindowRec> AppCore::find(std::string_view label) const {
  for (auto& w : windows)
    if (w->label == label && w->alive) return w;
  return nullptr;
}

std::string AppCore::resolve_url(const std::string& url) const {
  // Absolute when it starts with "<scheme>:".
  auto colon = url.find(':');
  if (colon != std::string::npos && colon > 0) {
    bool scheme = true;
    for (std::size_t i = 0; i < colon; ++i) {
      char c = url[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) scheme = false;
    }
    if (scheme && std::isalpha(static_cast<unsigned char>(url[0]))) return url;
  }
  if (context.bundle_scheme.empty()) return url;
  std::string base = context.bundle_scheme + "://localhost";
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty() || path == "index.html") return base;
  return base + "/" + path;
}

base::Result<Window> AppCore::build_window(WindowConfig config) {
  require_main("App::build_window");
  if (config.label.empty()) return base::err("a window needs a label");
  if (find(config.label)) return base::err("a window with the label \"" + config.label + "\" already exists");

  auto rec = std::make_shared<WindowRec>();
  rec->label = config.label;
  rec->set_url(resolve_url(config.url));
  rec->title = config.title;
  rec->decorations = config.decorations;
  // The window is made at this rectangle; the platform reports where it really went.
  rec->geometry.width = config.width;
  rec->geometry.height = config.height;
  auto mons = backend->monitors();
  std::optional<Monitor> primary;
  for (auto& m : mons)
    if (m.primary) primary = m;
  if (!primary && !mons.empty()) primary = mons.front();
  if (config.x && config.y) {
    rec->geometry.x = *config.x;
    rec->geometry.y = *config.y;
  } else if (primary) {
    const Rect& wa = primary->work_area;
    if (config.center) {
      rec->geometry.x = wa.x + (wa.width - config.width) / 2;
      rec->geometry.y = wa.y + (wa.height - config.height) / 2;
    } else {
      rec->geometry.x = wa.x;
      rec->geometry.y = wa.y;
    }
  }
  // The bridge script first, then the plug-ins', then the window's own.
  rec->init_scripts.push_back(bridge_init_script(invoke_key, backend->page_post_function()));
  for (auto& p : plugins)
    for (auto& s : p->init_scripts()) rec->init_scripts.push_back(s);
  for (auto& s : config.init_scripts) rec->init_scripts.push_back(s);
  if (config.incognito) {
    auto own = open_profile(true);
    if (!own) return base::err("the window's private web profile could not be opened: " + own.error());
    rec->profile = std::move(*own);
  } else {
    rec->profile = default_profile;
  }

  auto native = backend->create_window(config, rec->geometry, rec->init_scripts, *rec->profile);
  if (!native && rec->profile->ephemeral) backend->close_profile(*rec->profile);
  if (!native) return base::err(native.error());
  rec->native = std::move(*native);
  rec->config = std::move(config);
  new_page(*rec);
  windows.push_back(rec);

  // Requests, each reported back by the backend (at once on the headless one).
  NativeWindow* native_window = rec->native.get();
  if (rec->config.maximized) native_window->set_maximized(true);
  if (rec->config.fullscreen && rec->alive) native_window->set_fullscreen(true);
  if (rec->config.visible && rec->alive) {
    native_window->set_visible(true);
    if (rec->config.focus && rec->config.focusable && rec->alive) native_window->focus();
  }
  Window w = handle(rec);
  App a = app();
  for (auto& p : plugins) p->on_window_created(a, w);
  return w;
}

void AppCore::new_page(WindowRec& rec) {
  auto page = std::make_shared<BridgeState>();
  page->label = rec.label;
  page->app = weak_from_this();
  page->native = rec.native.get();
  if (rec.page) rec.page->native = nullptr;  // late answers to the old page go nowhere
  rec.page = std::move(page);
}

void AppCore::window_event(const std::shared_ptr<WindowRec>& rec, WindowEvent& ev) {
  Window w = handle(rec);
  App a = app();
  if (rec->config.on_window_event) rec->config.on_window_event(w, ev);
  for (auto& p : plugins) p->on_window_event(a, w, ev);
  RunEvent re;
  re.kind = RunEventKind::WindowEvent;
  re.label = rec->label;
  run_event(re);
}

bool AppCore::close_window(const std::shared_ptr<WindowRec>& rec) {
  if (!rec->alive) return false;
  WindowEvent ev;
  ev.kind = WindowEventKind::CloseRequested;
  window_event(rec, ev);
  if (ev.close_prevented() || !rec->alive) return false;
  destroy_window(rec);
  return true;
}

void AppCore::destroy_window(const std::shared_ptr<WindowRec>& rec) {
  if (!rec->alive || rec->destroying) return;
  rec->destroying = true;
  rec->focused = false;
  // Handlers of Destroyed may still read the window's last state.
  WindowEvent ev;
  ev.kind = WindowEventKind::Destroyed;
  window_event(rec, ev);
  rec->alive = false;
  if (rec->page) rec->page->native = nullptr;
  rec->page.reset();
  if (rec->native) rec->native->destroy();
  std::erase(windows, rec);
  // The native side goes last: nothing refers to it once the page state is gone.
  rec->native.reset();
  if (rec->profile && rec->profile->ephemeral) backend->close_profile(*rec->profile);
}

std::vector<SchemeRegistration> AppCore::scheme_registrations() const {
  std::vector<SchemeRegistration> out;
  for (auto& [name, handler] : schemes) {
    auto it = scheme_options.find(name);
    out.push_back({name, it == scheme_options.end() ? SchemeOptions{} : it->second});
  }
  if (!context.bundle_scheme.empty() && context.bundle_handler && !schemes.count(context.bundle_scheme))
    out.push_back({context.bundle_scheme, context.bundle_scheme_options});
  return out;
}

base::Result<std::shared_ptr<Profile>> AppCore::open_profile(bool ephemeral) {
  auto profile = std::make_shared<Profile>();
  profile->ephemeral = ephemeral;
  profile->id = ephemeral ? "incognito-" + std::to_string(next_profile++) : "default";
  if (auto st = backend->open_profile(*profile, scheme_registrations()); !st) return base::err(st.error());
  if (!profile->cookies) return base::err("the backend gave the profile no cookie store");
  return profile;
}

void AppCore::record_focus(const std::shared_ptr<WindowRec>& rec, bool focused) {
  if (!rec->alive || rec->focused == focused) return;
  // The platform may report the new window's focus before the old one's loss.
  if (focused)
    for (auto& other : std::vector(windows))
      if (other != rec && other->focused) record_focus(other, false);
  if (!rec->alive) return;
  rec->focused = focused;
  WindowEvent ev;
  ev.kind = WindowEventKind::Focused;
  ev.focused = focused;
  window_event(rec, ev);
}

void AppCore::window_report(const NativeWindow& native, const WindowReport& report) {
  std::shared_ptr<WindowRec> rec;
  for (auto& w : windows)
    if (w->native.get() == &native) rec = w;
  if (!rec || !rec->alive || rec->destroying) return;
  if (report.visible) rec->visible = *report.visible;
  if (report.minimized) rec->minimized = *report.minimized;
  if (report.maximized) rec->maximized = *report.maximized;
  if (report.fullscreen) rec->fullscreen = *report.fullscreen;
  const Rect before = rec->geometry;
  if (report.geometry) rec->geometry = *report.geometry;
  const Rect& after = rec->geometry;
  const bool moved = after.x != before.x || after.y != before.y;
  const bool resized = after.width != before.width || after.height != before.height;
  // Handlers may close the window: each event checks that it is still there.
  for (auto [kind, happened] :
       {std::pair{WindowEventKind::Moved, moved}, std::pair{WindowEventKind::Resized, resized}}) {
    if (!happened || !rec->alive) continue;
    WindowEvent ev;
    ev.kind = kind;
    ev.geometry = rec->geometry;
    window_event(rec, ev);
  }
  if (report.focused && rec->alive) record_focus(rec, *report.focused);
}

bool AppCore::navigate(const std::shared_ptr<WindowRec>& rec, const std::string& url) {
  if (!rec->alive) return false;
  if (rec->config.on_navigation && !rec->config.on_navigation(url)) return false;
  page_load(rec, url, PageLoadStage::Started);
  page_load(rec, url, PageLoadStage::Finished);
  return true;
}

void AppCore::page_load(const std::shared_ptr<WindowRec>& rec, const std::string& url, PageLoadStage stage) {
  if (!rec->alive) return;
  if (stage == PageLoadStage::Started) {
    rec->set_url(url);
    new_page(*rec);
  }
  if (page_load_hook) page_load_hook(Webview(weak_from_this(), rec), url, stage);
}

void AppCore::page_ended(const std::shared_ptr<WindowRec>& rec) {
  if (!rec->alive || rec->destroying) return;
  // Nothing of the page is left to answer: late replies, channel messages and events for it
  // go nowhere, and its unread messages are dropped.
  new_page(*rec);
  WindowEvent ev;
  ev.kind = WindowEventKind::WebProcessEnded;
  window_event(rec, ev);
}

void AppCore::notice_chosen(const std::shared_ptr<WindowRec>& rec) {
  if (!rec->alive || rec->destroying || !rec->notice || !rec->notice->on_action) return;
  // A copy: the handler may replace or hide the notice it belongs to.
  auto action = rec->notice->on_action;
  Window w = handle(rec);
  action(w);
}

void AppCore::request_exit(int code, bool as_restart) {
  std::weak_ptr<AppCore> weak = weak_from_this();
  // Always through the queue, so a request made inside a handler is handled after it.
  loop().post([weak, code, as_restart] {
    auto self = weak.lock();
    if (!self || self->exiting) return;
    RunEvent ev;
    ev.kind = RunEventKind::ExitRequested;
    ev.exit_code = code;
    ev.restart = as_restart;
    self->run_event(ev);
    if (ev.exit_prevented() && !as_restart) return;
    self->exiting = true;
    self->exit_code = code;
    if (as_restart) self->restart = true;
    self->loop().quit();
  });
}

void AppCore::run_event(const RunEvent& ev) {
  if (!run_handler) return;
  App a = app();
  try {
    run_handler(a, ev);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the run-event handler failed: %s\n", e.what());
  }
}

void AppCore::teardown() {
  if (torn_down) return;
  torn_down = true;
  if (built) {
    App a = app();
    for (auto& p : plugins) p->on_exit(a);
  }
  for (auto& w : std::vector(windows)) destroy_window(w);
  windows.clear();
  // Nothing may wait on the main thread any more; then stop the blocking jobs and drain the tasks.
  backend->close_loop();
  blocking.shutdown();
  tasks.shutdown();
  plugins.clear();
  schemes.clear();
  page_load_hook = nullptr;
  invoke_handler = nullptr;
  setup_hook = nullptr;
  run_handler = nullptr;
  shortcut_handler = nullptr;
  later_launch = nullptr;
  default_profile.reset();
  backend->detach();
}

}  // namespace fw::detail

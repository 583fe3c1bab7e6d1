/*
 * Turns calls on window and web view handles into requests to the native window and reads of its
 * record. Both kinds of handle hold a weak reference to the application and a shared one to the
 * same record, so a handle can outlive either the application or the window. Most calls go through
 * two helpers that check, in order, that the application exists, that this is the main thread and
 * that the window is alive. Setters then call the native side, while getters answer from the
 * record without asking it.
 */
#include "framework/window.h"

#include <cstdio>
#include <cstdlib>

#include "framework/app_core.h"

namespace fw {

namespace {
// label() returns a reference, so a handle without a record needs a string that outlives the call.
const std::string kEmpty;
const char* kGone = "the window is gone";

// For callers that return an App and so have no way to report an error: a missing application ends
// the process here instead of giving kGone.
std::shared_ptr<detail::AppCore> lock_core(const std::weak_ptr<detail::AppCore>& w) {
  auto c = w.lock();
  if (!c) {
    std::fprintf(stderr, "a window handle outlived its application\n");
    std::abort();
  }
  return c;
}

// Main-thread methods fail loudly elsewhere: the records they read and write are the main
// thread's. A handle whose application is gone answers errors, as one whose window is gone.
template <class F>
base::Status act(const char* what, const std::weak_ptr<detail::AppCore>& wc,
                 const std::shared_ptr<detail::WindowRec>& rec, F&& f) {
  // This strong reference lasts until f has returned, so the application cannot go away in the
  // middle of the call.
  auto core = wc.lock();
  if (!core) return base::err(kGone);
  // The thread check comes before the look at `alive`, which belongs to the main thread like the
  // rest of the record.
  core->require_main(what);
  if (!rec || !rec->alive) return base::err(kGone);
  f(*core, *rec);
  return {};
}

// Same checks in the same order as act(), but f sees only the record and its answer becomes the
// result. Callers name T because it cannot be deduced from f.
template <class T, class F>
base::Result<T> query(const char* what, const std::weak_ptr<detail::AppCore>& wc,
                      const std::shared_ptr<detail::WindowRec>& rec, F&& f) {
  auto core = wc.lock();
  if (!core) return base::err(kGone);
  core->require_main(what);
  if (!rec || !rec->alive) return base::err(kGone);
  return f(*rec);
}
}  // namespace

// ---- Window ----------------------------------------------------------------------------------

const std::string& Window::label() const { return rec_ ? rec_->label : kEmpty; }
bool Window::is_alive() const { return rec_ && rec_->alive; }
Webview Window::webview() const { return Webview(core_, rec_); }
App Window::app() const { return App(lock_core(core_)); }

// The setters ask the backend; the records change when the backend reports what the
// platform did (at once on the headless backend, later or never on a real desktop).
base::Status Window::show() {
  return act("Window::show", core_, rec_, [](auto&, detail::WindowRec& r) { r.native->set_visible(true); });
}
base::Status Window::hide() {
  return act("Window::hide", core_, rec_, [](auto&, detail::WindowRec& r) { r.native->set_visible(false); });
}
base::Status Window::close() {
  // close_window takes the shared pointer, while act() passes only a plain reference, so the
  // lambda carries its own copy of the handle's record.
  return act("Window::close", core_, rec_,
             [rec = rec_](detail::AppCore& c, detail::WindowRec&) { c.close_window(rec); });
}
// Written out instead of using act(), which drops whatever its callback returns: here the native
// side's refusal has to reach the caller.
base::Status Window::destroy() {
  auto core = core_.lock();
  if (!core) return base::err(kGone);
  core->require_main("Window::destroy");
  if (!rec_ || !rec_->alive) return base::err(kGone);
  // A window already being destroyed is not asked again whether it may go.
  if (rec_->native && !rec_->destroying)
    if (auto refused = rec_->native->destroy_refused(); !refused) return refused;
  core->destroy_window(rec_);
  return {};
}
base::Status Window::set_focus() {
  return act("Window::set_focus", core_, rec_, [](auto&, detail::WindowRec& r) {
    // A minimized window is restored first, then focused. `alive` is checked a second time in case
    // the restore ended the window.
    if (r.minimized) r.native->set_minimized(false);
    if (r.alive) r.native->focus();
  });
}
base::Status Window::minimize() {
  return act("Window::minimize", core_, rec_, [](auto&, detail::WindowRec& r) { r.native->set_minimized(true); });
}
base::Status Window::unminimize() {
  return act("Window::unminimize", core_, rec_, [](auto&, detail::WindowRec& r) { r.native->set_minimized(false); });
}
base::Status Window::maximize() {
  return act("Window::maximize", core_, rec_, [](auto&, detail::WindowRec& r) { r.native->set_maximized(true); });
}
base::Status Window::unmaximize() {
  return act("Window::unmaximize", core_, rec_, [](auto&, detail::WindowRec& r) { r.native->set_maximized(false); });
}
base::Status Window::set_fullscreen(bool on) {
  return act("Window::set_fullscreen", core_, rec_,
             [on](auto&, detail::WindowRec& r) { r.native->set_fullscreen(on); });
}
base::Status Window::set_decorations(bool on) {
  return act("Window::set_decorations", core_, rec_, [on](auto&, detail::WindowRec& r) {
    // Unlike visibility or size, this is recorded at once, so is_decorated() answers with the
    // requested value without waiting for a report.
    r.decorations = on;
    r.native->set_decorations(on);
  });
}
base::Status Window::set_title(std::string title) {
  // Capturing by reference is sound because act() runs the callback before it returns. The text is
  // moved into the record first, so the native call must read r.title, not the emptied argument.
  return act("Window::set_title", core_, rec_, [&title](auto&, detail::WindowRec& r) {
    r.title = std::move(title);
    r.native->set_title(r.title);
  });
}
base::Status Window::set_size(double width, double height) {
  // Written as a negated test so that NaN, which fails each comparison, is refused along with zero
  // and negative sizes.
  if (!(width > 0 && height > 0)) return base::err("a window size must be positive");
  return act("Window::set_size", core_, rec_, [=](auto&, detail::WindowRec& r) { r.native->set_size(width, height); });
}
base::Status Window::set_position(double x, double y) {
  return act("Window::set_position", core_, rec_, [=](auto&, detail::WindowRec& r) { r.native->set_position(x, y); });
}
base::Status Window::center_on(const Monitor& m) {
  return act("Window::center_on", core_, rec_, [&m](auto&, detail::WindowRec& r) {
    // Half the spare room goes on each side of the work area. With a work area at y 30, 1920 by
    // 1050, an 800 by 600 window lands at x 560, y 255. A window wider than the area gets a start
    // left of it: 2000 wide gives x -40.
    r.native->set_position(m.work_area.x + (m.work_area.width - r.geometry.width) / 2,
                           m.work_area.y + (m.work_area.height - r.geometry.height) / 2);
  });
}
base::Status Window::center() {
  auto m = current_monitor();
  // An error (window or application gone) is passed on; an empty answer only means the window's
  // centre is on no monitor, and then the primary one is used.
  if (!m) return base::err(m.error());
  if (*m) return center_on(**m);
  auto core = core_.lock();
  if (!core) return base::err(kGone);
  for (auto& mon : core->backend->monitors())
    if (mon.primary) return center_on(mon);
  return base::err("no monitor is connected");
}

base::Status Window::show_notice(WindowNotice notice) {
  return act("Window::show_notice", core_, rec_, [&notice](auto&, detail::WindowRec& r) {
    // A new notice replaces the one in the record, and the native side is given the stored
    // strings, since the argument has been moved from.
    r.notice = std::move(notice);
    r.native->show_notice(r.notice->heading, r.notice->text, r.notice->action);
  });
}
base::Status Window::hide_notice() {
  return act("Window::hide_notice", core_, rec_, [](auto&, detail::WindowRec& r) {
    // Hiding when no notice is up succeeds without a native call.
    if (!r.notice) return;
    r.notice.reset();
    r.native->hide_notice();
  });
}

// Answers the last state recorded: right after show() it may still be false until the backend has
// reported the change.
base::Result<bool> Window::is_visible() const {
  return query<bool>("Window::is_visible", core_, rec_, [](auto& r) { return r.visible; });
}
base::Result<bool> Window::is_focused() const {
  return query<bool>("Window::is_focused", core_, rec_, [](auto& r) { return r.focused; });
}
base::Result<bool> Window::is_minimized() const {
  return query<bool>("Window::is_minimized", core_, rec_, [](auto& r) { return r.minimized; });
}
base::Result<bool> Window::is_maximized() const {
  return query<bool>("Window::is_maximized", core_, rec_, [](auto& r) { return r.maximized; });
}
base::Result<bool> Window::is_fullscreen() const {
  return query<bool>("Window::is_fullscreen", core_, rec_, [](auto& r) { return r.fullscreen; });
}
base::Result<bool> Window::is_decorated() const {
  return query<bool>("Window::is_decorated", core_, rec_, [](auto& r) { return r.decorations; });
}
base::Result<std::string> Window::title() const {
  return query<std::string>("Window::title", core_, rec_, [](auto& r) { return r.title; });
}
// Only x and y carry meaning here; the size is left at zero, as inner_size() leaves the position.
base::Result<Rect> Window::outer_position() const {
  return query<Rect>("Window::outer_position", core_, rec_, [](auto& r) {
    return Rect{r.geometry.x, r.geometry.y, 0, 0};
  });
}
base::Result<Rect> Window::inner_size() const {
  return query<Rect>("Window::inner_size", core_, rec_, [](auto& r) {
    return Rect{0, 0, r.geometry.width, r.geometry.height};
  });
}
base::Result<Rect> Window::geometry() const {
  return query<Rect>("Window::geometry", core_, rec_, [](auto& r) { return r.geometry; });
}

base::Result<std::optional<Monitor>> Window::current_monitor() const {
  auto core = core_.lock();
  if (!core) return base::err(kGone);
  core->require_main("Window::current_monitor");
  if (!rec_ || !rec_->alive) return base::err(kGone);
  // The monitor that holds the window's centre.
  double cx = rec_->geometry.x + rec_->geometry.width / 2, cy = rec_->geometry.y + rec_->geometry.height / 2;
  // The centre is tested as a rectangle of no size, and the first match wins. A window at x 1800,
  // 400 wide, has its centre at 2000, so it counts as on a monitor starting at 1920 though its
  // left edge is on the one before.
  for (auto& m : core->backend->monitors())
    if (m.area.contains(Rect{cx, cy, 0, 0})) return std::optional<Monitor>(m);
  return std::optional<Monitor>();
}
base::Result<double> Window::scale_factor() const {
  auto m = current_monitor();
  if (!m) return base::err(m.error());
  // A window whose centre is on no monitor gets 1.0, not an error.
  return *m ? (*m)->scale_factor : 1.0;
}

// ---- Webview ---------------------------------------------------------------------------------

const std::string& Webview::label() const { return rec_ ? rec_->label : kEmpty; }
bool Webview::is_alive() const { return rec_ && rec_->alive; }
App Webview::app() const { return App(lock_core(core_)); }
std::optional<Window> Webview::window() const {
  if (!rec_ || !rec_->alive) return std::nullopt;
  return Window(core_, rec_);
}
base::Result<std::string> Webview::url() const {
  return query<std::string>("Webview::url", core_, rec_, [](auto& r) { return r.url; });
}
// Makes no main-thread check, so it takes the address through url_from_any_thread() where url()
// reads the record's field directly.
std::optional<std::string> Webview::current_url() const {
  if (!rec_ || !rec_->alive) return std::nullopt;
  return rec_->url_from_any_thread();
}
base::Status Webview::navigate(std::string url) {
  auto core = core_.lock();
  if (!core) return base::err(kGone);
  core->require_main("Webview::navigate");
  if (!rec_ || !rec_->alive) return base::err(kGone);
  // The backend asks the navigation handler and reports the page load as the page goes.
  rec_->native->navigate(core->resolve_url(url));
  return {};
}
base::Status Webview::reload() {
  return act("Webview::reload", core_, rec_, [](auto&, detail::WindowRec& r) { r.native->reload(); });
}
base::Status Webview::eval(std::string script) {
  return act("Webview::eval", core_, rec_, [&script](auto&, detail::WindowRec& r) { r.native->eval(script); });
}
// A reference leaves no room for an error, so a missing store ends the process. `alive` is not
// asked: a closed window's handle still reaches the store while its record keeps the profile.
CookieStore& Webview::cookies() const {
  if (auto core = core_.lock()) core->require_main("Webview::cookies");
  if (!rec_ || !rec_->profile || !rec_->profile->cookies) {
    std::fprintf(stderr, "the cookie store of a web view that was never built was asked for\n");
    std::abort();
  }
  return *rec_->profile->cookies;
}

}  // namespace fw

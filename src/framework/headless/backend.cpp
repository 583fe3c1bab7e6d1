/*
 * Plays the platform side of the application without a screen: windows, profiles, cookies,
 * clipboard and page traffic live in memory, and a control interface lets a caller act as the user
 * or the page. Window requests pass through window_request and apply, which change a
 * PlatformWindow and hand the application a WindowReport at once, later or on release. Calls made
 * by page_call wait in calls_ under their id until the answering script comes back through
 * run_in_page, or until settle_gone_calls finds their page gone. The application is reached
 * through a weak pointer set by attach, which must run before the desktop facilities or the page
 * methods are of use.
 */
#include "framework/headless/backend.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <limits>

#include "base/base64.h"
#include "base/json.h"
#include "framework/app_core.h"

namespace fw::headless {

// Shared between the PageCall handles given out and the backend's calls_ map, so a handle can
// still read the answer after the backend has dropped the call.
struct PageCall::State {
  uint64_t id = 0;
  std::optional<PageAnswer> answer;
  std::weak_ptr<detail::BridgeState> page;  // the page load the call came from
  std::function<void(const std::optional<PageAnswer>&)> settled;
  bool done = false;
  // Runs the callback at most once. The done flag is set before the callback is called, so a
  // callback that leads back here does nothing the second time. A null answer means the page went
  // away first.
  void settle(const std::optional<PageAnswer>& a) {
    if (done) return;
    done = true;
    if (auto f = std::move(settled)) f(a);
  }
};
// Filled by whichever response comes first; scheme_request ignores later ones.
struct SchemeCall::State {
  std::optional<SchemeResponse> response;
};

uint64_t PageCall::id() const { return s_ ? s_->id : 0; }
bool PageCall::answered() const { return s_ && s_->answer.has_value(); }
std::optional<PageAnswer> PageCall::answer() const { return s_ ? s_->answer : std::nullopt; }
// Runs the application's loop from inside this call until the answer is there or the time is up,
// so other posted work runs meanwhile. On a timeout the result is empty, and the call stays
// pending and may still be answered later.
std::optional<PageAnswer> PageCall::wait(App& app, Clock::duration timeout) const {
  if (!s_) return std::nullopt;
  app.loop().spin_until([&] { return s_->answer.has_value(); }, Clock::now() + timeout);
  return s_->answer;
}

// A call that is already settled runs the callback here, before returning. Otherwise the callback
// is kept for settle, and it replaces one given earlier, as there is room for one.
void PageCall::on_settled(std::function<void(const std::optional<PageAnswer>&)> settled) const {
  if (!s_ || !settled) return;
  if (s_->done) {
    settled(s_->answer);
    return;
  }
  s_->settled = std::move(settled);
}

std::optional<SchemeResponse> SchemeCall::response() const { return s_ ? s_->response : std::nullopt; }
std::optional<SchemeResponse> SchemeCall::wait(App& app, Clock::duration timeout) const {
  if (!s_) return std::nullopt;
  app.loop().spin_until([&] { return s_->response.has_value(); }, Clock::now() + timeout);
  return s_->response;
}

// Asking for the control on another backend is a programming error, so it ends the process with a
// message instead of returning null.
Control& control(const App& app) {
  auto* c = app.headless();
  if (!c) {
    std::fprintf(stderr, "the headless control was asked for on the \"%s\" backend\n",
                 std::string(app.backend_name()).c_str());
    std::abort();
  }
  return *c;
}

HeadlessDesktop& desktop(const App& app) { return control(app).desktop_control(); }

// ---- the in-memory cookie store ----------------------------------------------------------

namespace {
struct UrlParts {
  std::string scheme, host, path;
};
// Splits by hand just far enough for cookie matching. After the "://", the text Host:80/a?b gives
// the host "host" and the path "/a". The scheme keeps the case it was written in.
UrlParts split_url(const std::string& url) {
  UrlParts u;
  auto colon = url.find("://");
  // Without "://" all three parts stay empty, and get_for_url takes the empty host as its sign of
  // a URL that is not absolute.
  if (colon == std::string::npos) return u;
  u.scheme = url.substr(0, colon);
  auto rest = url.substr(colon + 3);
  auto slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  // A ']' marks a bracketed IPv6 address, whose own colons must not be taken for the start of a
  // port, so such an authority is left whole.
  if (auto port = authority.rfind(':'); port != std::string::npos && authority.find(']') == std::string::npos)
    authority = authority.substr(0, port);
  for (auto& c : authority) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  u.host = authority;
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (auto q = u.path.find_first_of("?#"); q != std::string::npos) u.path = u.path.substr(0, q);
  // A query straight after the host, as in Host?q, leaves an empty path once the query is cut off;
  // this turns it into "/", so path_matches has a leading slash to work with.
  if (u.path.empty() || u.path[0] != '/') u.path = "/" + u.path;
  return u;
}

// A leading dot lets the cookie reach subdomains. With ".a.test", the hosts "a.test" and
// "x.a.test" match, but "xa.test" does not, as the character before the suffix must be a dot.
// Without the leading dot only the exact host matches. The host must come in lower case, as
// split_url gives it.
bool domain_matches(const std::string& cookie_domain, const std::string& host) {
  std::string d = cookie_domain;
  for (auto& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool sub = !d.empty() && d[0] == '.';
  if (sub) d.erase(0, 1);
  if (host == d) return true;
  return sub && host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
         host[host.size() - d.size() - 1] == '.';
}

// A prefix counts only at a segment boundary: "/doc" matches "/doc" and "/doc/a" but not "/docs",
// where the character at index 4 is 's' and not '/'.
bool path_matches(const std::string& cookie_path, const std::string& path) {
  if (cookie_path.empty() || cookie_path == "/") return true;
  if (path.rfind(cookie_path, 0) != 0) return false;
  return path.size() == cookie_path.size() || cookie_path.back() == '/' || path[cookie_path.size()] == '/';
}

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An expiry equal to the present second counts as past. stored_form relies on this when it gives a
// zero or negative max-age the time now. Session cookies are never expired here.
bool expired(const Cookie& c, std::int64_t now) { return c.expiry == CookieExpiry::at && c.expires_unix <= now; }

// The cookie as the store keeps it: both flags decided, a max-age turned into a time from now
// (kept within what a 64-bit count of seconds holds), no expiry a session cookie.
Cookie stored_form(Cookie c, std::int64_t now) {
  c.secure = c.secure.value_or(false);
  c.http_only = c.http_only.value_or(false);
  // A max-age wins over an expiry set on the same cookie, and is cleared once turned into a time.
  if (c.max_age) {
    const std::int64_t age = *c.max_age;
    c.expiry = CookieExpiry::at;
    // The overflow test subtracts from the maximum because now + age could itself overflow, which
    // is undefined for signed integers. With age above zero the subtraction cannot.
    if (age <= 0)
      c.expires_unix = now;
    else
      c.expires_unix =
          now > std::numeric_limits<std::int64_t>::max() - age ? std::numeric_limits<std::int64_t>::max() : now + age;
    c.max_age.reset();
  } else if (c.expiry == CookieExpiry::absent) {
    c.expiry = CookieExpiry::session;
  }
  // A time left over on a session cookie would mean nothing, so it is zeroed before the cookie is
  // stored and read back.
  if (c.expiry != CookieExpiry::at) c.expires_unix = 0;
  return c;
}
}  // namespace

// Each operation is wrapped in an Op that takes an optional error, and schedule decides whether it
// runs now, fails or is held. The work on cookies_ happens inside the Op, and the caller's
// callback is posted to the loop afterwards.
class MemoryCookieStore final : public CookieStore, public std::enable_shared_from_this<MemoryCookieStore> {
 public:
  explicit MemoryCookieStore(EventLoop& loop) : loop_(loop) {}

  void get_all(CookiesCallback done) override {
    schedule([this, done = std::move(done)](std::optional<std::string> fail) {
      if (fail) return answer(done, base::Result<std::vector<Cookie>>(base::err(*fail)));
      // The clock is read when the operation runs, not when it was asked for, so a held read
      // judges expiry at its release. Expired cookies are left out of the result but stay in
      // cookies_.
      const auto now = now_unix();
      std::vector<Cookie> out;
      for (auto& c : cookies_)
        if (!expired(c, now)) out.push_back(c);
      answer(done, base::Result<std::vector<Cookie>>(std::move(out)));
    });
  }
  // Returns the cookies a request to this URL would carry: not expired, with a matching domain and
  // path, and, if marked secure, only for the https scheme.
  void get_for_url(std::string url, CookiesCallback done) override {
    schedule([this, url = std::move(url), done = std::move(done)](std::optional<std::string> fail) {
      if (fail) return answer(done, base::Result<std::vector<Cookie>>(base::err(*fail)));
      auto u = split_url(url);
      if (u.host.empty())
        return answer(done, base::Result<std::vector<Cookie>>(base::err("not an absolute URL: " + url)));
      const auto now = now_unix();
      std::vector<Cookie> out;
      for (auto& c : cookies_)
        if (!expired(c, now) && domain_matches(c.domain, u.host) && path_matches(c.path, u.path) &&
            (!c.secure.value_or(false) || u.scheme == "https"))
          out.push_back(c);
      answer(done, base::Result<std::vector<Cookie>>(std::move(out)));
    });
  }
  void set(Cookie cookie, CookieStatusCallback done) override {
    schedule([this, cookie = std::move(cookie), done = std::move(done)](std::optional<std::string> fail) mutable {
      if (fail) return status(done, base::err(*fail));
      if (cookie.name.empty() || cookie.domain.empty())
        return status(done, base::err("a cookie needs a name and a domain"));
      const auto now = now_unix();
      // The old cookie of the same identity goes first, whatever the new one's expiry. Setting a
      // cookie with a max-age of 0 therefore deletes it: the old entry is erased here and the new
      // one is already expired below. The erase must also come before the move, which empties the
      // fields it compares.
      std::erase_if(cookies_, [&](const Cookie& c) { return same_cookie(c, cookie.name, cookie.domain, cookie.path); });
      Cookie kept = stored_form(std::move(cookie), now);
      if (!expired(kept, now)) cookies_.push_back(std::move(kept));
      status(done, {});
    });
  }
  // Succeeds even when no cookie matches.
  void remove(std::string name, std::string domain, std::string path, CookieStatusCallback done) override {
    schedule([this, name = std::move(name), domain = std::move(domain), path = std::move(path),
              done = std::move(done)](std::optional<std::string> fail) {
      if (fail) return status(done, base::err(*fail));
      std::erase_if(cookies_, [&](const Cookie& c) { return same_cookie(c, name, domain, path); });
      status(done, {});
    });
  }

  // Holds for one operation: schedule clears the error as it uses it. A second call before that
  // replaces the first error.
  void fail_next(std::string error) { fail_next_ = std::move(error); }
  // Turning the hold off does not run what is already held; that takes release(). Until then, new
  // operations run ahead of the held ones.
  void hold(bool on) { hold_ = on; }
  void release() {
    // The list is taken out before the operations run, in the order they were asked for. They
    // bypass schedule, so neither a pending failure nor a hold that is still on affects them.
    auto held = std::move(held_);
    held_.clear();
    for (auto& op : held) op(std::nullopt);
  }

 private:
  using Op = std::function<void(std::optional<std::string>)>;
  void schedule(Op op) {
    // A pending failure is looked at before the hold, so the failing operation is answered even
    // while others are being held.
    if (fail_next_) {
      auto e = std::move(fail_next_);
      fail_next_.reset();
      op(e);
    } else if (hold_) {
      held_.push_back(std::move(op));
    } else {
      op(std::nullopt);
    }
  }
  // Callbacks always run later, from the loop, as a real engine answers.
  void answer(const CookiesCallback& done, base::Result<std::vector<Cookie>> r) {
    // The posted task carries its own copy of the callback and the result and does not touch the
    // store, so the store may be gone by the time it runs. With no callback nothing is posted.
    if (done) loop_.post([done, r = std::move(r)]() mutable { done(std::move(r)); });
  }
  void status(const CookieStatusCallback& done, base::Status st) {
    if (done) loop_.post([done, st = std::move(st)]() mutable { done(std::move(st)); });
  }

  EventLoop& loop_;
  std::vector<Cookie> cookies_;
  std::optional<std::string> fail_next_;
  bool hold_ = false;
  std::vector<Op> held_;
};

// ---- windows ---------------------------------------------------------------------------------

namespace {
// A window of the fake window manager: it applies every request it is not told to refuse,
// takes the focus away from a window that hides or minimises, and reports what changed.
class HeadlessWindow final : public NativeWindow {
 public:
  // The backend keeps a plain pointer to this window under the id, which the destructor takes out
  // again. The requests below go by id, so they reach this window and not another of the same
  // label.
  HeadlessWindow(Backend& b, std::string label, const Rect& geometry) : b_(b), label_(std::move(label)) {
    id_ = b_.add_window(label_, this, geometry);
  }
  ~HeadlessWindow() override { b_.forget_window(id_); }

  void set_visible(bool on) override {
    b_.window_request(id_, WindowRequest::Visibility, [on](Backend::PlatformWindow& p, WindowReport& r) {
      // Asking for the state the window already has leaves the report empty, and apply then sends
      // nothing. The other state setters follow the same rule.
      if (p.visible == on) return;
      p.visible = on;
      r.visible = on;
      if (!on) r.focused = false;
    });
  }
  // Has no check for a window that is focused already, so each request that is not refused makes a
  // report.
  void focus() override {
    b_.window_request(id_, WindowRequest::Focus, [](Backend::PlatformWindow&, WindowReport& r) { r.focused = true; });
  }
  void set_minimized(bool on) override {
    b_.window_request(id_, WindowRequest::Minimize, [on](Backend::PlatformWindow& p, WindowReport& r) {
      if (p.minimized == on) return;
      p.minimized = on;
      r.minimized = on;
      if (on) r.focused = false;
    });
  }
  void set_maximized(bool on) override {
    b_.window_request(id_, WindowRequest::Maximize, [on](Backend::PlatformWindow& p, WindowReport& r) {
      if (p.maximized == on) return;
      p.maximized = on;
      r.maximized = on;
    });
  }
  void set_fullscreen(bool on) override {
    b_.window_request(id_, WindowRequest::Fullscreen, [on](Backend::PlatformWindow& p, WindowReport& r) {
      if (p.fullscreen == on) return;
      p.fullscreen = on;
      r.fullscreen = on;
    });
  }
  void set_size(double width, double height) override {
    b_.window_request(id_, WindowRequest::Size, [=](Backend::PlatformWindow& p, WindowReport& r) {
      if (p.geometry.width == width && p.geometry.height == height) return;
      p.geometry.width = width;
      p.geometry.height = height;
      // Size and position can be refused separately, but both report the whole rectangle, with the
      // half that did not change as it was.
      r.geometry = p.geometry;
    });
  }
  void set_position(double x, double y) override {
    b_.window_request(id_, WindowRequest::Position, [=](Backend::PlatformWindow& p, WindowReport& r) {
      if (p.geometry.x == x && p.geometry.y == y) return;
      p.geometry.x = x;
      p.geometry.y = y;
      r.geometry = p.geometry;
    });
  }
  void navigate(const std::string& url) override {
    auto core = b_.core();
    if (!core) return;
    if (auto rec = core->find(label_)) core->navigate(rec, url);
    // The navigation may have put a new page in the old one's place, so calls made from the old
    // page must be settled now.
    b_.settle_gone_calls();
  }
  void reload() override { b_.reload_window(id_); }
  void eval(const std::string& script) override { b_.run_in_page(label_, script); }
  void eval_owned(std::string script) override { b_.run_in_page(label_, std::move(script)); }
  // Only calls are settled here. The window manager's entry stays until the object itself is
  // destroyed.
  void destroy() override { b_.settle_gone_calls(); }
  base::Status destroy_refused() override { return b_.destroy_refusal(label_); }

 private:
  Backend& b_;
  std::string label_;
  uint64_t id_ = 0;
};
}  // namespace

std::unique_ptr<fw::Backend> make_backend() { return std::make_unique<Backend>(); }

Backend::Backend() {
  monitors_.push_back(Monitor{"headless-0", Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1080}, 1.0, true});
}
Backend::~Backend() = default;

void Backend::attach(const std::shared_ptr<detail::AppCore>& core) {
  // Kept weakly, so the backend does not hold the application alive; the methods below lock it and
  // give up quietly when it is gone.
  core_ = core;
  // Made here, once the application's identity (for the login item) is known, so that any
  // thread may reach it afterwards.
  desktop_ = std::make_unique<Desktop>(core->context.info.identifier, core->context.info.name,
                                       [this](Capability c) { return supports(c); });
}

// One bit for each capability, set when it is lacking: the value 3 is tested with 1 << 3, which is
// 8. With no bits set, everything is supported.
bool Backend::supports(Capability c) const { return !(lacking_.load() & (1u << static_cast<unsigned>(c))); }

void Backend::lack(Capability c, bool lacking) {
  // The mask has 32 bits, so a capability's value must stay below 32. Setting and clearing are
  // atomic, so two threads changing different capabilities do not lose each other's bit.
  const uint32_t bit = 1u << static_cast<unsigned>(c);
  if (lacking)
    lacking_.fetch_or(bit);
  else
    lacking_.fetch_and(~bit);
}

// The facilities exist only after attach, as they need the application's identity, so an earlier
// call ends the process.
Desktop& Backend::desktop_impl() {
  if (!desktop_) {
    std::fprintf(stderr, "the desktop facilities were asked for before the application was built\n");
    std::abort();
  }
  return *desktop_;
}

base::Result<std::unique_ptr<NativeWindow>> Backend::create_window(const WindowConfig& config, const Rect& geometry,
                                                                   const std::vector<std::string>&,
                                                                   const Profile& profile) {
  // A web view only lives in a profile that is open, with its schemes registered.
  auto* p = profile_info(profile.id);
  // open_profile must have run for this id, and close_profile must not have followed. Only the
  // label is used from the window's configuration here.
  if (!p || !p->open) return base::err("the web profile \"" + profile.id + "\" was not opened");
  return std::unique_ptr<NativeWindow>(std::make_unique<HeadlessWindow>(*this, config.label, geometry));
}

// ---- profiles ------------------------------------------------------------------------------

ProfileInfo* Backend::profile_info(const std::string& id) {
  // The result points at the stored entry itself, so a change through it, as in close_profile, is
  // kept. Null means the id was never opened.
  for (auto& p : profiles_)
    if (p.id == id) return &p;
  return nullptr;
}

base::Status Backend::open_profile(Profile& profile, const std::vector<SchemeRegistration>& schemes) {
  if (auto* known = profile_info(profile.id); known && known->open)
    return base::err("the web profile \"" + profile.id + "\" is open already");
  ProfileInfo info;
  info.id = profile.id;
  info.ephemeral = profile.ephemeral;
  for (auto& s : schemes) info.schemes.emplace_back(s.scheme, s.options);
  profiles_.push_back(std::move(info));
  // The profile is given the owning pointer and the backend keeps a weak one. Of each kind,
  // ephemeral or not, only the store opened last can be reached through the cookies_ controls.
  auto store = std::make_shared<MemoryCookieStore>(loop_);
  (profile.ephemeral ? last_incognito_store_ : default_store_) = store;
  profile.cookies = std::move(store);
  return {};
}

void Backend::close_profile(const Profile& profile) {
  // The entry stays in the list, marked closed, and create_window then refuses new windows on it.
  if (auto* p = profile_info(profile.id)) p->open = false;
}

// ---- the fake window manager -------------------------------------------------------------

uint64_t Backend::add_window(std::string label, NativeWindow* native, Rect geometry) {
  // Ids come from a running counter and not from the label, so a late report for a destroyed
  // window cannot land on a newer one that reuses its label.
  const uint64_t id = next_window_++;
  PlatformWindow p;
  p.label = std::move(label);
  p.native = native;
  p.geometry = geometry;
  platform_.emplace(id, std::move(p));
  return id;
}

void Backend::forget_window(uint64_t id) {
  platform_.erase(id);
  // Zero in focused_ stands for no window holding the focus.
  if (focused_ == id) focused_ = 0;
  // Reports still held or queued for it find no window and are dropped.
}

void Backend::reload_window(uint64_t id) {
  auto it = platform_.find(id);
  auto core = core_.lock();
  if (it == platform_.end() || !core) return;
  ++it->second.reloads;
  if (auto r = rec(it->second.label)) {
    // The address is copied because the load handlers may change the record while it is still
    // needed for the second stage.
    const std::string url = r->url;
    core->page_load(r, url, PageLoadStage::Started);
    // Handlers of the first stage may close the window, so it is checked again before the load is
    // reported as finished.
    if (r->alive) core->page_load(r, url, PageLoadStage::Finished);
  }
  settle_gone_calls();
}

void Backend::window_request(uint64_t id, WindowRequest kind, const Change& change) {
  auto it = platform_.find(id);
  if (it == platform_.end()) return;
  // A refused request changes nothing and sends no report, so the application simply never hears
  // back. The refusal goes by label and kind of request.
  if (refused_.count(std::pair{it->second.label, kind})) return;
  apply(id, change);
}

// A change made by the user skips the refusals, which apply only to what the application asks for.
void Backend::user_change(std::string_view label, const Change& change) {
  for (auto& [id, p] : platform_) {
    if (p.label == label) {
      apply(id, change);
      // Leaves the loop straight after the change: a report delivered at once runs application
      // code that could close windows and so alter the map being walked.
      return;
    }
  }
}

// The change edits the window's state and fills in only those report fields that apply; the ones
// left empty mean nothing happened there.
void Backend::apply(uint64_t id, const Change& change) {
  auto it = platform_.find(id);
  if (it == platform_.end()) return;
  WindowReport r;
  change(it->second, r);
  // The focus is the platform's: one window holds it at a time.
  if (r.focused) {
    if (*r.focused)
      focused_ = id;
    else if (focused_ == id)
      focused_ = 0;
  }
  // An empty report means the request changed nothing, so there is nothing to tell.
  if (!r.visible && !r.focused && !r.minimized && !r.maximized && !r.fullscreen && !r.geometry) return;
  // The mode sets when the application hears of a change that has already been made. Later and
  // held reports carry the id and a copy of the report, and deliver looks the window up again.
  switch (report_mode_) {
    case WindowReports::AtOnce: deliver(id, r); break;
    case WindowReports::Later: loop_.post([this, id, r] { deliver(id, r); }); break;
    case WindowReports::Held: held_reports_.emplace_back(id, r); break;
  }
}

void Backend::deliver(uint64_t id, const WindowReport& report) {
  auto it = platform_.find(id);
  auto core = core_.lock();
  if (it == platform_.end() || !core) return;
  // The native pointer is valid here, because a window's destructor removes its entry from
  // platform_ first.
  core->window_report(*it->second.native, report);
}

std::size_t Backend::release_window_reports() {
  auto held = std::move(held_reports_);
  held_reports_.clear();
  // Released reports still go through the loop, in their old order, so nothing is delivered before
  // this returns. The result is how many were held.
  for (auto& [id, r] : held) loop_.post([this, id = id, r = r] { deliver(id, r); });
  return held.size();
}

void Backend::fail_destroy(std::string_view label, std::string error) {
  // An empty error lifts the refusal. One that is set stays in force for every later attempt, as
  // destroy_refusal reads it without removing it.
  if (error.empty())
    destroy_failures_.erase(std::string(label));
  else
    destroy_failures_[std::string(label)] = std::move(error);
}

base::Status Backend::destroy_refusal(std::string_view label) const {
  auto it = destroy_failures_.find(std::string(label));
  if (it == destroy_failures_.end()) return {};
  return base::err(it->second);
}

// Goes by label and needs no window to exist, so a refusal can be set before the window is
// created.
void Backend::refuse_window_requests(std::string_view label, WindowRequest kind, bool refuse) {
  if (refuse)
    refused_.emplace(std::string(label), kind);
  else
    refused_.erase(std::pair{std::string(label), kind});
}

MemoryCookieStore* Backend::store(bool incognito) {
  // Null when no profile of this kind was opened or its store is gone; the cookies_ controls then
  // do nothing.
  auto s = (incognito ? last_incognito_store_ : default_store_).lock();
  return s.get();  // kept alive by the application or the window
}

void Backend::cookies_fail_next(std::string error, bool incognito) {
  if (auto* s = store(incognito)) s->fail_next(std::move(error));
}
void Backend::cookies_hold(bool hold, bool incognito) {
  if (auto* s = store(incognito)) s->hold(hold);
}
void Backend::cookies_release(bool incognito) {
  if (auto* s = store(incognito)) s->release();
}

base::Status Backend::open_url(const std::string& url, const std::optional<std::string>& with) {
  // While an error is set, the request fails and is not recorded, so opened_ lists only requests
  // that succeeded.
  if (!opener_error_.empty()) return base::err(opener_error_);
  opened_.push_back(Opened{Opened::Kind::Url, url, with});
  return {};
}
base::Status Backend::reveal(const std::filesystem::path& path) {
  if (!opener_error_.empty()) return base::err(opener_error_);
  opened_.push_back(Opened{Opened::Kind::Reveal, path.string(), std::nullopt});
  return {};
}

base::Result<std::string> Backend::clipboard_read_text() { return clipboard_text_; }
base::Status Backend::clipboard_write_text(std::string text) {
  // The clipboard holds text or an image, not both: writing one clears the other. Reading text
  // while an image is held gives an empty string, whereas reading an image that is absent is an
  // error.
  clipboard_text_ = std::move(text);
  clipboard_image_.reset();
  return {};
}
base::Result<ClipboardImage> Backend::clipboard_read_image() {
  if (!clipboard_image_) return base::err("the clipboard holds no image");
  return *clipboard_image_;
}
base::Status Backend::clipboard_write_image(ClipboardImage image) {
  // Four bytes a pixel: a 2 by 3 image must have exactly 24. The width is widened first so that
  // the product is computed in size_t. A mismatch leaves the clipboard as it was.
  if (image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return base::err("the image's pixels do not match its size");
  clipboard_image_ = std::move(image);
  clipboard_text_.clear();
  return {};
}
base::Status Backend::clipboard_clear() {
  clipboard_text_.clear();
  clipboard_image_.reset();
  return {};
}

// Keeps no list of its own; shortcut() below asks the application's registry instead.
base::Status Backend::register_shortcut(const Shortcut&) {
  if (!shortcut_error_.empty()) return base::err(shortcut_error_);
  return {};
}

// ---- Control ---------------------------------------------------------------------------------

std::shared_ptr<detail::WindowRec> Backend::rec(std::string_view label) const {
  auto core = core_.lock();
  return core ? core->find(label) : nullptr;
}

const std::string& Backend::invoke_key() const {
  // The result is a reference, so when the application is gone it needs an object that outlives
  // the call.
  static const std::string none;
  auto core = core_.lock();
  return core ? core->invoke_key : none;
}

namespace {
using json = nlohmann::ordered_json;
// Compared byte for byte, so it depends on the order of the members and on there being no spaces.
// It ends where the decimal id starts, and must agree with the "control:" id that page_call
// writes.
constexpr std::string_view CONTROL_ANSWER = "{\"kind\":\"answer\",\"id\":\"control:";
}  // namespace

// Sends a command as if the page had made it and returns a handle for the answer. A given key
// replaces the application's own invoke key in the message.
PageCall Backend::page_call(std::string_view label, std::string cmd, InvokeBody body, std::optional<std::string> key) {
  auto st = std::make_shared<PageCall::State>();
  auto core = core_.lock();
  if (!core) return PageCall(st);
  st->id = core->next_call_id++;
  auto r = core->find(label);
  if (!r || !r->page) {
    // With no page to call from, the call is answered with a failure at once. Marking it done
    // makes a later on_settled run its callback immediately.
    st->answer = PageAnswer{false, "no web view is labelled \"" + std::string(label) + "\""};
    st->done = true;
    return PageCall(st);
  }
  // Ties the call to this page load and not to the window, so that settle_gone_calls can tell when
  // the page was replaced.
  st->page = r->page;
  // Must come before page_message: a command may answer while that is still running, and
  // note_answer drops an id it cannot find.
  calls_[st->id] = st;
  // Posted as the page script posts a call; the ids of the control's calls are strings, so
  // they never meet the page script's numbers.
  json m = json::object();
  m["kind"] = "invoke";
  m["id"] = "control:" + std::to_string(st->id);
  m["cmd"] = std::move(cmd);
  m["key"] = key ? *key : core->invoke_key;
  std::string args_text;  // arguments given as text go into the message as they are
  if (auto* bytes = std::get_if<std::vector<uint8_t>>(&body))
    m["bytes"] = base::base64_encode(std::span<const uint8_t>(*bytes));
  else if (auto* text = std::get_if<ArgsText>(&body))
    args_text = std::string(",\"args\":").append(text->text());
  else
    m["args"] = std::move(std::get<json>(body));
  // Invalid UTF-8 is replaced instead of making dump throw.
  std::string message = m.dump(-1, ' ', false, json::error_handler_t::replace);
  // Goes in just before the closing brace: with the text [1], the end becomes ,"args":[1]}. The
  // leading comma is right because the object already has members. For the other kinds of body the
  // inserted text is empty.
  message.insert(message.size() - 1, args_text);
  core->page_message(r, std::move(message));
  return PageCall(st);
}

// Posts the text just as given and records no call, so a malformed message can be sent this way
// too.
void Backend::page_message(std::string_view label, std::string text, std::vector<std::vector<uint8_t>> parts) {
  auto core = core_.lock();
  if (auto r = rec(label); core && r) core->page_message(r, std::move(text), std::move(parts));
}

// Sorts scripts into two kinds: those wrapped in the bridge's receive call are read as messages,
// and the others are recorded as evaluated.
void Backend::run_in_page(const std::string& label, const std::string& script) {
  auto prefix = detail::PAGE_RECEIVE_PREFIX;
  auto suffix = detail::PAGE_RECEIVE_SUFFIX;
  // The length is checked first so that the prefix and the suffix cannot overlap in a short
  // script, which would make the length of the middle part wrap around.
  if (script.size() >= prefix.size() + suffix.size() && script.compare(0, prefix.size(), prefix) == 0 &&
      script.compare(script.size() - suffix.size(), suffix.size(), suffix) == 0) {
    read_wire(label, std::string_view(script).substr(prefix.size(), script.size() - prefix.size() - suffix.size()));
  } else {
    evaluated_[label].push_back(script);
  }
  // The sink may stop watching from inside: call a copy.
  if (auto it = page_sinks_.find(label); it != page_sinks_.end() && it->second) {
    auto sink = it->second;
    sink(script);
  }
}

void Backend::run_in_page(const std::string& label, std::string&& script) {
  // A successful answer to one of the control's own calls keeps the script's buffer as its
  // text, unless a watcher is to see the script whole.
  constexpr std::string_view ok = ",\"ok\":true,\"value\":";
  const std::string head = std::string(detail::PAGE_RECEIVE_PREFIX).append(CONTROL_ANSWER);
  // The brace belongs to the message object, so what remains between the markers is the value
  // alone.
  const std::string tail = "}" + std::string(detail::PAGE_RECEIVE_SUFFIX);
  const auto sink = page_sinks_.find(label);
  const bool watched = sink != page_sinks_.end() && sink->second;
  if (!watched && script.size() > head.size() + tail.size() && script.compare(0, head.size(), head) == 0 &&
      script.compare(script.size() - tail.size(), tail.size(), tail) == 0) {
    const std::string_view rest = std::string_view(script).substr(head.size());
    const auto quote = rest.find('"');
    if (quote != std::string_view::npos && rest.substr(quote + 1).substr(0, ok.size()) == ok) {
      uint64_t id = 0;
      for (char c : rest.substr(0, quote)) id = id * 10 + static_cast<uint64_t>(c - '0');
      // For the id 12 the quote is at offset 2 of the rest and the ok marker has 19 characters, so
      // the value starts 2 + 1 + 19 = 22 characters past the head.
      const std::size_t begin = head.size() + quote + 1 + ok.size();
      const std::size_t end = script.size() - tail.size();
      if (begin <= end) {
        // The tail is cut before the front: erasing the front first would shift the text and make
        // the end offset wrong.
        script.resize(end);
        script.erase(0, begin);
        note_answer(id, true, std::move(script));
        return;
      }
    }
  }
  // Everything else, such as errors, answers with bytes, channel messages, plain scripts and
  // watched pages, goes through the copying overload.
  run_in_page(label, static_cast<const std::string&>(script));
}

namespace {
// The list the bridge writes, [[<path>,"<base64>"],…], read without a tree of its base64.
std::string answer_with_bytes(std::string_view message) {
  auto members = base::json::object_members(message);
  // Text that cannot be read gives the JSON null as the answer instead of an error.
  if (!members) return "null";
  RawAnswer answer;
  for (const auto& m : *members) {
    if (m.key == "value") answer.json = std::string(m.value);
    if (m.key != "bytes") continue;
    std::string_view rest = m.value.substr(1);  // past the list's '['
    while (rest.size() > 1 && rest.front() == '[') {
      // For the entry [["a"],"AQI="] the marker is found at 5, so the path is the 5 characters
      // ["a"], and the data starts at 8 and runs to the next quote. It decodes to the bytes 1 and
      // 2.
      const auto path_end = rest.find("],\"");
      if (path_end == std::string_view::npos) return "null";
      auto path = base::json::parse(rest.substr(1, path_end));
      const auto data = rest.substr(path_end + 3);
      const auto quote = data.find('"');
      if (!path || quote == std::string_view::npos) return "null";
      auto decoded = base::base64_decode(data.substr(0, quote));
      // Data that does not decode becomes an empty byte array at that path, and the rest of the
      // answer is kept.
      answer.bytes.push_back(AnswerBytes{path->get<std::vector<std::string>>(), decoded ? std::move(*decoded) : ""});
      rest = data.substr(quote + 2);  // past '"' and ']'
      if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
    }
  }
  // The value and the byte arrays are gathered first and joined only here, so the order of the two
  // members does not matter.
  return answer.expanded();
}
}  // namespace

// Reads back what the page would: the answers of the control's own calls and every channel
// message. Events are recorded whole by event_sent.
void Backend::read_wire(const std::string& label, std::string_view message) {
  if (message.rfind(CONTROL_ANSWER, 0) == 0) {
    // {"kind":"answer","id":"control:N","ok":true,"value":V} or ..."ok":false,"error":"E"}
    auto rest = message.substr(CONTROL_ANSWER.size());
    auto quote = rest.find('"');
    if (quote == std::string_view::npos) return;
    uint64_t id = 0;
    // Builds the number digit by digit: "12" gives 1, then 1 * 10 + 2 = 12. The text before the
    // quote must be digits only.
    for (char c : rest.substr(0, quote)) id = id * 10 + static_cast<uint64_t>(c - '0');
    rest = rest.substr(quote + 1);
    constexpr std::string_view ok = ",\"ok\":true,\"value\":";
    constexpr std::string_view failed = ",\"ok\":false,\"error\":";
    constexpr std::string_view with_bytes = ",\"ok\":true,\"bytes\":";
    if (rest.rfind(ok, 0) == 0) {
      // The last character is the message object's closing brace and is left off the value.
      note_answer(id, true, std::string(rest.substr(ok.size(), rest.size() - ok.size() - 1)));
    } else if (rest.rfind(with_bytes, 0) == 0) {
      // The byte arrays that travelled beside the value are put back in it, as the page
      // script does, so the control's caller reads the answer the command gave.
      note_answer(id, true, answer_with_bytes(message));
    } else if (rest.rfind(failed, 0) == 0) {
      // The error is a JSON string, so it is parsed to undo its escapes. If that fails, the raw
      // remainder is given as the error text.
      auto error = base::json::parse(rest.substr(failed.size(), rest.size() - failed.size() - 1));
      note_answer(id, false, error && error->is_string() ? error->get<std::string>() : std::string(rest));
    }
    return;
  }
  if (message.rfind("{\"kind\":\"channel\",", 0) == 0) {
    auto m = base::json::parse(message);
    if (!m || !m->is_object()) return;
    channel_log_.push_back(ChannelMessage{label, (*m)["channel"].get<uint32_t>(), (*m)["message"]});
  }
}

void Backend::note_answer(uint64_t call_id, bool ok, std::string text) {
  auto it = calls_.find(call_id);
  // An id that is unknown, or already answered or settled, is dropped without a word.
  if (it == calls_.end()) return;
  auto st = it->second;
  // Erased before settling, because the callback may make new calls and change the map. The local
  // pointer keeps the state alive.
  calls_.erase(it);
  if (!st->answer) st->answer = PageAnswer{ok, std::move(text)};
  st->settle(st->answer);
}

// Ends the calls whose page can no longer answer: the page object is gone, or no live window shows
// it any more. With the application gone, that is every pending call. Whatever may replace or end
// a page has to call this afterwards.
void Backend::settle_gone_calls() {
  auto core = core_.lock();
  std::vector<std::shared_ptr<PageCall::State>> gone;
  for (auto it = calls_.begin(); it != calls_.end();) {
    auto page = it->second->page.lock();
    bool current = false;
    if (core && page)
      for (auto& w : core->windows)
        if (w->alive && w->page == page) current = true;
    if (current) {
      ++it;
    } else {
      gone.push_back(it->second);
      it = calls_.erase(it);
    }
  }
  // Settled only after the walk over calls_ is finished, since a callback may make a call and so
  // change the map. These calls get an empty result, not a failure answer.
  for (auto& st : gone) st->settle(std::nullopt);
}

// One watcher for each label: a new one replaces the old, and an empty function removes it.
void Backend::watch_page(std::string_view label, std::function<void(const std::string&)> sink) {
  if (sink)
    page_sinks_[std::string(label)] = std::move(sink);
  else if (auto it = page_sinks_.find(label); it != page_sinks_.end())
    page_sinks_.erase(it);
}

void Backend::take_next_call(std::string_view label, std::string cmd, std::function<void(Invoke&&)> take) {
  auto core = core_.lock();
  if (!core) return;
  takes_.push_back(Take{std::string(label), std::move(cmd), std::move(take)});
  // The handler is wrapped once. Wrapping it again for each Take would stack another layer on
  // every time.
  if (take_hook_) return;
  take_hook_ = true;
  // In front of the product's handler for good; it passes every call no Take names.
  core->invoke_handler = [this, real = std::move(core->invoke_handler)](Invoke&& inv) {
    for (auto it = takes_.begin(); it != takes_.end(); ++it) {
      if (it->label == inv.webview.label() && it->cmd == inv.cmd) {
        // Taken out of the list before it runs, because it may call take_next_call and alter the
        // list under the iterator. Each Take catches one call, the earliest matching Take first.
        auto take = std::move(it->take);
        takes_.erase(it);
        if (take) take(std::move(inv));
        return true;
      }
    }
    return real ? real(std::move(inv)) : false;
  };
}

void Backend::event_sent(const std::optional<std::string>& target, const std::string& event,
                         const nlohmann::ordered_json& payload, const std::vector<std::string>& to) {
  // An event without a target is recorded with an empty one. The event is stored before the
  // watcher is told, so the watcher sees it in the log.
  emitted_.push_back(EmittedEvent{target.value_or(""), event, payload, to});
  if (emitted_sink_) {
    // A copy is called, so the watcher may replace or remove itself while it runs.
    auto sink = emitted_sink_;
    sink(emitted_.back());
  }
}

// Registers a channel on the page and returns the text that names it: the id 7 gives
// "__CHANNEL__:7". Each new id is one lower than the last. Without a page the text is empty.
std::string Backend::open_channel(std::string_view label) {
  auto r = rec(label);
  if (!r || !r->page) return {};
  uint32_t id = next_channel_--;
  {
    // The page's channel map is guarded by its own mutex, which is held only for the insertion.
    std::lock_guard lock(r->page->mu);
    r->page->channels.try_emplace(id);
  }
  return "__CHANNEL__:" + std::to_string(id);
}

void Backend::close_channel(std::string_view label, uint32_t id) {
  auto r = rec(label);
  if (!r || !r->page) return;
  std::lock_guard lock(r->page->mu);
  r->page->channels.erase(id);
}

// Copies the matching messages in the order they arrived. They stay in the log, so asking again
// returns them again.
std::vector<ChannelMessage> Backend::channel_messages(std::string_view label, uint32_t id) const {
  std::vector<ChannelMessage> out;
  for (auto& m : channel_log_)
    if (m.label == label && m.channel == id) out.push_back(m);
  return out;
}

SchemeCall Backend::scheme_request(std::string_view label, SchemeRequest request) {
  auto st = std::make_shared<SchemeCall::State>();
  auto core = core_.lock();
  if (!core) return SchemeCall(st);
  if (auto r = rec(label); r && r->profile) {
    auto colon = request.url.find(':');
    // The scheme is the text before the first colon: "tile:x" gives "tile". It is compared
    // exactly, so the case matters.
    const std::string scheme = colon == std::string::npos ? std::string() : request.url.substr(0, colon);
    auto* p = profile_info(r->profile->id);
    bool registered = false;
    if (p)
      for (auto& [name, options] : p->schemes) registered |= name == scheme;
    if (!registered) {
      // An unregistered scheme is answered here with a 404 and does not reach the application's
      // handlers.
      st->response = SchemeResponse{404,
                                    {{"Content-Type", "text/plain"}},
                                    "the scheme \"" + scheme + "\" is not registered on this web view's profile"};
      return SchemeCall(st);
    }
  }
  // The callback owns a share of the state, so a response may come after this returns and even
  // after the caller has dropped the handle.
  core->scheme_request(std::string(label), std::move(request), [st](SchemeResponse r) {
    if (!st->response) st->response = std::move(r);
  });
  return SchemeCall(st);
}

bool Backend::navigate(std::string_view label, std::string url) {
  auto core = core_.lock();
  auto r = rec(label);
  bool allowed = core && r && core->navigate(r, url);
  // Runs even when the navigation was not allowed; calls whose page is still shown are left
  // pending.
  settle_gone_calls();
  return allowed;
}

// Reports a single stage, so the caller drives a whole load by calling it once for each stage.
// reload_window sends both.
void Backend::page_load(std::string_view label, std::string url, PageLoadStage stage) {
  auto core = core_.lock();
  if (auto r = rec(label); core && r) core->page_load(r, url, stage);
  settle_gone_calls();
}

void Backend::new_window_request(std::string_view label, std::string url) {
  if (auto r = rec(label); r && r->config.on_new_window) r->config.on_new_window(url);
}

bool Backend::close_request(std::string_view label) {
  auto core = core_.lock();
  auto r = rec(label);
  return core && r && core->close_window(r);
}

void Backend::focus_change(std::string_view label, bool focused) {
  user_change(label, [focused](PlatformWindow&, WindowReport& r) { r.focused = focused; });
}

void Backend::user_minimize(std::string_view label) {
  // Unlike set_minimized there is no check for an unchanged state, so a repeated call reports
  // again.
  user_change(label, [](PlatformWindow& p, WindowReport& r) {
    p.minimized = true;
    r.minimized = true;
    r.focused = false;
  });
}

void Backend::user_move(std::string_view label, Rect geometry) {
  user_change(label, [geometry](PlatformWindow& p, WindowReport& r) {
    p.geometry = geometry;
    r.geometry = geometry;
  });
}

void Backend::web_process_ended(std::string_view label) {
  auto core = core_.lock();
  if (auto r = rec(label); core && r) core->page_ended(r);
  // The calls are settled after the application has dealt with the ended page, so those left
  // without one get an empty result.
  settle_gone_calls();
}

// Chooses the notice shown in the window, and returns false if the window is absent or shows none.
bool Backend::choose_notice(std::string_view label) {
  auto core = core_.lock();
  auto r = rec(label);
  if (!core || !r || !r->notice) return false;
  core->notice_chosen(r);
  return true;
}

void Backend::reopen() {
  auto core = core_.lock();
  if (!core) return;
  RunEvent ev;
  ev.kind = RunEventKind::Reopen;
  for (auto& w : core->windows)
    if (w->alive && w->visible) ev.has_visible_windows = true;
  core->run_event(ev);
}

void Backend::exit_request(int code) {
  if (auto core = core_.lock()) core->request_exit(code, false);
}

void Backend::later_launch(std::vector<std::string> argv, std::string cwd) {
  auto core = core_.lock();
  if (core && core->later_launch) core->later_launch(std::move(argv), std::move(cwd));
}

bool Backend::shortcut(const Shortcut& s, ShortcutState state) {
  auto core = core_.lock();
  // False means the shortcut is not registered. A registered one gives true even when the
  // application has set no handler.
  if (!core || !core->shortcuts->is_registered(s)) return false;
  if (core->shortcut_handler) {
    App a = core->app();
    core->shortcut_handler(a, s, ShortcutEvent{s.id(), state});
  }
  return true;
}

std::vector<WindowInfo> Backend::window_list() const {
  std::vector<WindowInfo> out;
  auto core = core_.lock();
  if (!core) return out;
  for (auto& w : core->windows)
    if (auto i = window_info(w->label)) out.push_back(*i);
  return out;
}

// Most fields come from the application's record and not from the window manager, so they can lag
// behind while reports are held. Only the reload count and the scale come from the backend.
std::optional<WindowInfo> Backend::window_info(std::string_view label) const {
  auto r = rec(label);
  if (!r) return std::nullopt;
  WindowInfo i;
  i.label = r->label;
  i.url = r->url;
  i.title = r->title;
  i.visible = r->visible;
  i.focused = r->focused;
  i.minimized = r->minimized;
  i.maximized = r->maximized;
  i.fullscreen = r->fullscreen;
  i.decorations = r->decorations;
  i.incognito = r->config.incognito;
  i.paint_hidden = r->config.paint_hidden;
  i.profile = r->profile ? r->profile->id : std::string();
  i.geometry = r->geometry;
  i.init_scripts = r->init_scripts;
  if (r->notice) i.notice = r->notice->heading;
  for (auto& [id, p] : platform_)
    if (p.native == r->native.get()) i.reloads = p.reloads;
  i.scale_factor = 1;
  for (auto& m : monitors_)
    if (m.area.contains(Rect{r->geometry.x + r->geometry.width / 2, r->geometry.y + r->geometry.height / 2, 0, 0}))
      i.scale_factor = m.scale_factor;
  return i;
}

// Gives a copy of the scripts run in that page, without the bridge's own messages, which
// run_in_page sends to read_wire.
std::vector<std::string> Backend::evaluated(std::string_view label) const {
  auto it = evaluated_.find(label);
  return it == evaluated_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace fw::headless

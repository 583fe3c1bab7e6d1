// The cookie store on WebKit's cookie manager. Every operation is asynchronous in the engine;
// its answer arrives on the main loop, where the framework's callback runs.
#include <libsoup/soup.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "framework/gtk/internal.h"

namespace fw::gtk {

namespace {

// Strings and flags are copied into the result, so c stays the caller's to free. A cookie with no
// expiry date in libsoup becomes a session cookie here.
Cookie from_soup(SoupCookie* c) {
  Cookie out;
  out.name = soup_cookie_get_name(c);
  out.value = soup_cookie_get_value(c);
  out.domain = soup_cookie_get_domain(c);
  out.path = soup_cookie_get_path(c);
  out.secure = soup_cookie_get_secure(c);
  out.http_only = soup_cookie_get_http_only(c);
  switch (soup_cookie_get_same_site_policy(c)) {
    case SOUP_SAME_SITE_POLICY_NONE: out.same_site = SameSite::None; break;
    case SOUP_SAME_SITE_POLICY_LAX: out.same_site = SameSite::Lax; break;
    case SOUP_SAME_SITE_POLICY_STRICT: out.same_site = SameSite::Strict; break;
  }
  // The date belongs to the cookie, so it is read and not unreferenced, unlike the one to_soup
  // creates.
  if (GDateTime* expires = soup_cookie_get_expires(c)) {
    out.expiry = CookieExpiry::at;
    out.expires_unix = g_date_time_to_unix(expires);
  } else {
    out.expiry = CookieExpiry::session;
  }
  return out;
}

// The caller owns the result and frees it with soup_cookie_free. The -1 passed as max age starts
// it as a session cookie, which it stays unless a max age or a usable expiry date is set below.
SoupCookie* to_soup(const Cookie& c) {
  SoupCookie* s = soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain.c_str(), c.path.c_str(), -1);
  soup_cookie_set_secure(s, c.secure.value_or(false));
  soup_cookie_set_http_only(s, c.http_only.value_or(false));
  switch (c.same_site) {
    // Unset leaves whatever policy libsoup gave the new cookie.
    case SameSite::Unset: break;
    case SameSite::None: soup_cookie_set_same_site_policy(s, SOUP_SAME_SITE_POLICY_NONE); break;
    case SameSite::Lax: soup_cookie_set_same_site_policy(s, SOUP_SAME_SITE_POLICY_LAX); break;
    case SameSite::Strict: soup_cookie_set_same_site_policy(s, SOUP_SAME_SITE_POLICY_STRICT); break;
  }
  // A max age wins over an expiry date when both are present. The clamp keeps the cast to int in
  // range, so 3000000000 becomes 2147483647. It also turns -5 into 0, since libsoup reads -1 as
  // "session cookie", the opposite of a removal.
  if (c.max_age) {
    // Zero or less makes the cookie expired at once, which the engine takes as a removal.
    soup_cookie_set_max_age(s, static_cast<int>(std::clamp<std::int64_t>(*c.max_age, 0, INT32_MAX)));
  } else if (c.expiry == CookieExpiry::at) {
    GDateTime* t = g_date_time_new_from_unix_utc(c.expires_unix);
    // GLib returns null for a time outside the years 1 to 9999; the cookie then keeps its session
    // lifetime.
    if (t) {
      soup_cookie_set_expires(s, t);
      g_date_time_unref(t);
    }
  }
  return s;
}

// Takes over the list and its cookies and frees both, so the caller must not touch them
// afterwards. A null list is simply an empty one.
std::vector<Cookie> take_list(GList* list) {
  std::vector<Cookie> out;
  for (GList* l = list; l; l = l->next) out.push_back(from_soup(static_cast<SoupCookie*>(l->data)));
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  return out;
}

// An engine call's pending answer: the framework's callback and whether it may still run.
template <class Done>
struct Pending {
  Done done;
  // Shared with whoever made the store and read just before done would run, not when the request
  // starts.
  std::shared_ptr<std::atomic<bool>> alive;
};

bool absolute_url(const std::string& url) {
  auto colon = url.find("://");
  return colon != std::string::npos && colon > 0 && url.size() > colon + 3 && url[colon + 3] != '/';
}

// Each request carries its state in a heap object passed as user data, which the completion
// handler owns and deletes. The handlers never use the store itself, so it may be destroyed while
// answers are pending.
class EngineCookieStore final : public CookieStore {
 public:
  // The cookie manager belongs to its data manager and must not outlive it: the store holds
  // the data manager and asks it for the cookie manager each time.
  EngineCookieStore(WebKitWebsiteDataManager* data, std::shared_ptr<std::atomic<bool>> alive)
      : data_(GRef<WebKitWebsiteDataManager>(WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(data)))),
        alive_(std::move(alive)) {}

  void get_all(CookiesCallback done) override {
    auto* p = new Pending<CookiesCallback>{std::move(done), alive_};
    webkit_cookie_manager_get_all_cookies(manager(), nullptr, &EngineCookieStore::listed, p);
  }

  void get_for_url(std::string url, CookiesCallback done) override {
    // Refused before the engine is asked, yet still answered from the main loop through later().
    if (!absolute_url(url)) return later(std::move(done), base::err("not an absolute URL: " + url));
    auto* p = new Pending<CookiesCallback>{std::move(done), alive_};
    webkit_cookie_manager_get_cookies(manager(), url.c_str(), nullptr, &EngineCookieStore::listed_for_url, p);
  }

  void set(Cookie cookie, CookieStatusCallback done) override {
    if (cookie.name.empty() || cookie.domain.empty())
      return later(std::move(done), base::err("a cookie needs a name and a domain"));
    SoupCookie* s = to_soup(cookie);
    auto* p = new Pending<CookieStatusCallback>{std::move(done), alive_};
    webkit_cookie_manager_add_cookie(manager(), s, nullptr, &EngineCookieStore::added, p);
    // The engine call does not take ownership of the cookie, so our reference ends here, without
    // waiting for added().
    soup_cookie_free(s);
  }

  // Runs in two engine steps, listing and then deleting. Name, domain and path must match exactly,
  // so "example.com" does not find a cookie stored under ".example.com".
  void remove(std::string name, std::string domain, std::string path, CookieStatusCallback done) override {
    // The engine deletes a cookie equal to the one given, value included: find it first.
    struct Removal {
      GRef<WebKitWebsiteDataManager> data;
      std::string name, domain, path;
      Pending<CookieStatusCallback> pending;
    };
    // Removal holds its own reference to the data manager, because the second step needs the
    // cookie manager even if the store has gone by then.
    auto* r = new Removal{GRef<WebKitWebsiteDataManager>(WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(data_.get()))),
                          std::move(name),
                          std::move(domain),
                          std::move(path),
                          {std::move(done), alive_}};
    webkit_cookie_manager_get_all_cookies(
        manager(), nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          // Frees the removal on every return path below.
          std::unique_ptr<Removal> r(static_cast<Removal*>(data));
          GError* e = nullptr;
          GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), res, &e);
          if (e) {
            std::string why = e->message;
            g_error_free(e);
            if (r->pending.alive->load() && r->pending.done) r->pending.done(base::err(why));
            return;
          }
          SoupCookie* match = nullptr;
          for (GList* l = list; l; l = l->next) {
            auto* c = static_cast<SoupCookie*>(l->data);
            // Only the first match is kept, and as a copy, because the whole list is freed before
            // the deletion starts.
            if (!match && r->name == soup_cookie_get_name(c) && r->domain == soup_cookie_get_domain(c) &&
                r->path == soup_cookie_get_path(c))
              match = soup_cookie_copy(c);
          }
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          if (!match) {
            // Nothing to remove counts as success: this is the same default Status that
            // finish_status passes on.
            if (r->pending.alive->load() && r->pending.done) r->pending.done(base::Status{});
            return;
          }
          // The callback moves to a fresh object, since r is destroyed when this lambda returns,
          // while the deletion is still under way.
          auto* p = new Pending<CookieStatusCallback>{std::move(r->pending)};
          webkit_cookie_manager_delete_cookie(webkit_website_data_manager_get_cookie_manager(r->data.get()), match,
                                              nullptr, &EngineCookieStore::deleted, p);
          soup_cookie_free(match);
        },
        r);
  }

 private:
  template <class Done, class Value>
  void later(Done done, Value v) {
    // Callbacks never run inside the call, as with the engine's own answers.
    struct Later {
      Done done;
      Value v;
      std::shared_ptr<std::atomic<bool>> alive;
    };
    auto* l = new Later{std::move(done), std::move(v), alive_};
    // The destroy notifier, not the callback, deletes the Later, so it is freed even if the source
    // is removed before it runs.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* l = static_cast<Later*>(data);
          if (l->alive->load() && l->done) l->done(std::move(l->v));
          return G_SOURCE_REMOVE;
        },
        l, [](gpointer data) { delete static_cast<Later*>(data); });
  }

  static void finish_list(GList* list, GError* e, gpointer data) {
    std::unique_ptr<Pending<CookiesCallback>> p(static_cast<Pending<CookiesCallback>*>(data));
    if (e) {
      // Copied first, because freeing the error frees its message.
      std::string why = e->message;
      g_error_free(e);
      if (p->alive->load() && p->done) p->done(base::err(why));
      return;
    }
    // Converted before the alive check, so the list is freed even when the callback may no longer
    // run.
    auto cookies = take_list(list);
    if (p->alive->load() && p->done) p->done(std::move(cookies));
  }
  static void listed(GObject* source, GAsyncResult* res, gpointer data) {
    GError* e = nullptr;
    GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), res, &e);
    finish_list(list, e, data);
  }
  static void listed_for_url(GObject* source, GAsyncResult* res, gpointer data) {
    GError* e = nullptr;
    GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), res, &e);
    finish_list(list, e, data);
  }
  static void finish_status(gboolean ok, GError* e, gpointer data) {
    std::unique_ptr<Pending<CookieStatusCallback>> p(static_cast<Pending<CookieStatusCallback>*>(data));
    base::Status st;
    // A refusal may come without an error object, hence the fallback text.
    if (!ok) st = base::err(e ? std::string(e->message) : std::string("the cookie store refused the change"));
    if (e) g_error_free(e);
    if (p->alive->load() && p->done) p->done(std::move(st));
  }
  static void added(GObject* source, GAsyncResult* res, gpointer data) {
    GError* e = nullptr;
    gboolean ok = webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), res, &e);
    finish_status(ok, e, data);
  }
  static void deleted(GObject* source, GAsyncResult* res, gpointer data) {
    GError* e = nullptr;
    gboolean ok = webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), res, &e);
    finish_status(ok, e, data);
  }

  WebKitCookieManager* manager() const { return webkit_website_data_manager_get_cookie_manager(data_.get()); }

  GRef<WebKitWebsiteDataManager> data_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace

// The caller keeps its share of alive; once it stores false there, answers still pending are
// dropped and their state is freed.
std::shared_ptr<CookieStore> make_cookie_store(WebKitWebsiteDataManager* data,
                                               std::shared_ptr<std::atomic<bool>> alive) {
  return std::make_shared<EngineCookieStore>(data, std::move(alive));
}

}  // namespace fw::gtk

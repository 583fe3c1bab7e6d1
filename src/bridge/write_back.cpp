/*
 * Carries a service answer back to the page in two independent steps: cookies go into the web
 * view's store, and an authentication body loses its tokens. The cookie path first collects and
 * checks each set-cookie header, then compares the store with the identity the caller expects,
 * then writes one cookie at a time. After each write the new identity is predicted from a local
 * snapshot and compared with a fresh read, so a change to it from elsewhere stops the run.
 */
#include "bridge/write_back.h"

#include <chrono>

#include "base/json.h"
#include "bridge/main_thread.h"
#include "bridge/rules.h"
#include "bridge/set_cookie.h"

namespace desktop_http {

namespace {

using base::json::Json;

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The page URL the web view shows now, parsed; nothing when it cannot be read.
std::optional<base::Url> current_page(const fw::App& app, const fw::Webview& webview, std::stop_token stop) {
  auto text = bridge_main::page_url(app, webview, stop);
  if (!text) return std::nullopt;
  auto parsed = base::Url::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The re-check after the store was read: page URL, guard, identity.
base::Status recheck(const fw::App& app, const fw::Webview& webview, const desktop_cookies::CookieList& cookies,
                     const CookieIdentity& expected, desktop_cookies::WriteGuard& guard, std::stop_token stop) {
  auto page = current_page(app, webview, stop);
  // Tested before the page, because a stopped wait may also leave the page unread, and the caller
  // should then see the abort rather than a denial.
  if (stop.stop_requested()) return base::err("DESKTOP_REQUEST_ABORTED");
  if (!page) return base::err("DESKTOP_CALLER_DENIED");
  if (auto checked = guard.check(*page, [] { return base::Status(); }); !checked) return checked;
  if (cookie_identity(cookies) != expected) return base::err("DESKTOP_AUTH_CHANGED_DURING_REQUEST");
  return {};
}

// Removes `key` from the object by moving its last member into its place.
void swap_remove(Json& object, const std::string& key) {
  // This test also bounds the search below, which has no end check of its own.
  if (!object.is_object() || !object.contains(key)) return;
  Json out = Json::object();
  std::vector<std::pair<std::string, Json>> members;
  for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(it.key(), std::move(it.value()));
  std::size_t at = 0;
  while (members[at].first != key) ++at;
  // Members a, token, b, c become a, c, b; a key already in last place is just dropped.
  if (at + 1 != members.size()) members[at] = std::move(members.back());
  members.pop_back();
  for (auto& [k, v] : members) out[k] = std::move(v);
  object = std::move(out);
}

}  // namespace

base::Result<CookieIdentity> apply_response_cookies(const fw::App& app, const fw::Webview& webview,
                                                    const base::Url& request_url,
                                                    const std::vector<net::Header>& headers,
                                                    const CookieIdentity& expected_in,
                                                    std::shared_ptr<desktop_cookies::WriteGuard> guard,
                                                    std::stop_token stop) {
  // Collecting: nothing is written before every value has passed.
  desktop_cookies::CookieList to_write;
  for (const auto& h : headers) {
    if (!net::header_name_equals(h.name, "set-cookie")) continue;
    if (!is_visible_ascii(h.value)) return base::err("DESKTOP_COOKIE_WRITE_FAILED");
    auto cookie = desktop_cookies::parse_set_cookie(h.value);
    if (!cookie) return base::err("DESKTOP_COOKIE_WRITE_FAILED");
    if (!request_url.has_host() || request_url.host().empty()) return base::err("DESKTOP_INVALID_ORIGIN");
    const std::string host = request_url.host();
    if (cookie->domain) {
      std::string_view d = *cookie->domain;
      while (!d.empty() && d.front() == '.') d.remove_prefix(1);
      // Leading dots are ignored, but the rest must equal the host: for host `a.b`, the domain
      // `.a.b` passes and `b` is refused.
      if (d != host) return base::err("DESKTOP_COOKIE_DOMAIN_DENIED");
    }
    // One form of the domain for the store and the snapshot alike: the host itself, so the
    // cookie just written is the one the next read finds.
    cookie->domain = host;
    if (!cookie->path) cookie->path = "/";
    to_write.push_back(std::move(*cookie));
  }

  // With no set-cookie header the store is still read and checked, and the identity passed in
  // comes back unchanged.
  auto snapshot = desktop_cookies::for_url(app, webview, request_url, stop);
  if (!snapshot) return base::err(std::move(snapshot).error());
  CookieIdentity expected = expected_in;
  if (cookie_identity(*snapshot) != expected) return base::err("DESKTOP_AUTH_CHANGED_DURING_REQUEST");
  if (auto s = recheck(app, webview, *snapshot, expected, *guard, stop); !s) return base::err(s.error());

  for (const auto& cookie : to_write) {
    // A Max-Age of 0 or -1 removes the cookie; without a Max-Age it is written.
    const bool removal = cookie.max_age && *cookie.max_age <= 0;
    auto written = desktop_cookies::write_guarded(app, webview, request_url, cookie, removal, expected, guard, stop);
    if (!written) return base::err(written.error());
    update_cookie_snapshot(*snapshot, cookie, removal, request_url, now_unix());
    // Taken from the snapshot, not from the reread below: comparing the store with itself could
    // not reveal a foreign change. The next write also runs under this new identity.
    expected = cookie_identity(*snapshot);
    auto reread = desktop_cookies::for_url(app, webview, request_url, stop);
    if (!reread) return base::err(std::move(reread).error());
    // A failure here ends the run and leaves the cookies written so far in the store.
    if (auto s = recheck(app, webview, *reread, expected, *guard, stop); !s) return base::err(s.error());
  }
  return expected;
}

base::Result<SanitizedAuth> sanitize_auth_body(std::string_view body) {
  base::json::ParseOptions options;
  options.max_depth = 128;
  auto parsed = base::json::parse(body, options);
  if (!parsed) return base::err("DESKTOP_AUTH_RESPONSE_INVALID");
  Json& v = *parsed;
  SanitizedAuth out;
  // Another JSON value, such as an array, is answered in compact form and without an owner.
  if (v.is_object()) {
    auto user = v.find("user");
    if (user != v.end() && user->is_object()) {
      auto id = user->find("id");
      if (id != user->end() && id->is_string()) out.owner_id = id->get<std::string>();
    }
    swap_remove(v, "token");
    // Looked up only now, since `swap_remove` replaces the whole object and an earlier iterator
    // would dangle.
    auto session = v.find("session");
    if (session != v.end() && session->is_object()) swap_remove(*session, "token");
  }
  out.body = base::json::compact(v);
  return out;
}

}  // namespace desktop_http

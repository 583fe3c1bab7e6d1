/*
 * Turns the grants into a table from command key to entries and judges calls against it.
 * resolve_command_authority parses the label globs, URL patterns and opener records up front and
 * returns an error at the first that fails, so no partly built authority gets out. At run time
 * judge finds the entries of a key and asks GrantEntry::admits about each, while check_open_url
 * tests an address against the opener's globs.
 */
#include "config/grants/command_authority.h"

#include <algorithm>

namespace config {
namespace {

bool any_matches(const std::vector<Glob>& globs, std::string_view text) {
  return std::any_of(globs.begin(), globs.end(), [&](const Glob& g) { return g.matches(text); });
}

base::Result<std::vector<Glob>> parse_globs(const CapabilityGrant& grant, const std::vector<std::string>& texts) {
  std::vector<Glob> out;
  for (const std::string& t : texts) {
    auto g = Glob::parse(t);
    if (!g) return base::err("capability " + grant.identifier + ": " + g.error());
    out.push_back(std::move(g).value());
  }
  return out;
}

base::Result<std::vector<Glob>> url_scope_globs(const std::vector<nlohmann::ordered_json>& records) {
  std::vector<Glob> out;
  for (const auto& record : records) {
    auto it = record.find("url");
    // find returns end() for a JSON value that is not an object, so the lookup may come before
    // this test. The end() check must stay ahead of is_string, which dereferences the iterator.
    if (!record.is_object() || it == record.end() || !it->is_string()) {
      return base::err("opener scope: a record needs a text \"url\": " + record.dump());
    }
    auto g = Glob::parse(it->get<std::string>());
    if (!g) return base::err("opener scope: " + g.error());
    out.push_back(std::move(g).value());
  }
  return out;
}

std::string refusal(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

}  // namespace

// Context comes first: a local call cannot use a remote entry even if its URL would match, and a
// remote call without a URL fails. After that one matching label is enough, the web view's or the
// window's.
bool GrantEntry::admits(const CallOrigin& origin, std::string_view window_label, std::string_view webview_label) const {
  if (context == Context::Local) {
    if (!origin.is_local()) return false;
  } else {
    if (origin.is_local() || !origin.url || !url || !url->matches(*origin.url)) return false;
  }
  return any_matches(webviews, webview_label) || any_matches(windows, window_label);
}

bool CommandAuthority::is_judged(std::string_view key) const {
  if (key == CHANNEL_FETCH_COMMAND) return false;
  return key.starts_with(PLUGIN_COMMAND_PREFIX) || access_list_;
}

base::Result<std::vector<const GrantEntry*>> CommandAuthority::judge(std::string_view key,
                                                                     std::string_view window_label,
                                                                     std::string_view webview_label,
                                                                     const CallOrigin& origin) const {
  std::vector<const GrantEntry*> kept;
  if (!is_judged(key)) return kept;
  if (denied_.find(key) != denied_.end()) return base::err(refusal(key));
  auto it = allowed_.find(key);
  if (it == allowed_.end()) return base::err(refusal(key));
  for (const GrantEntry& entry : it->second) {
    // The pointers lead into allowed_, so they must not outlive this authority.
    if (entry.admits(origin, window_label, webview_label)) kept.push_back(&entry);
  }
  // A granted key can still be refused here: "plugin:process|restart" called from window
  // "desktop-login" finds entries, but their window globs are "main", "quick-add" and "tray".
  if (kept.empty()) return base::err(refusal(key));
  return kept;
}

base::Status CommandAuthority::check_open_url(std::string_view url, std::optional<std::string_view> with_app) const {
  // A named application never matches a record: the scope only vouches for the system's
  // default handler of each kind of address.
  if (!with_app) {
    // A denied match wins over an allowed one. The whole text must match, so "tel:1" passes
    // through "tel:*", while "file:x" meets no default record and is refused.
    if (!any_matches(open_url_denied_, url) && any_matches(open_url_allowed_, url)) return {};
  }
  std::string message = "Not allowed to open url " + std::string(url);
  if (with_app) message += " with " + std::string(*with_app);
  return base::err(std::move(message));
}

const ScopeValues* CommandAuthority::global_scope(std::string_view plugin) const {
  auto it = global_scopes_.find(plugin);
  return it == global_scopes_.end() ? nullptr : &it->second;
}

std::vector<std::uint64_t> CommandAuthority::scope_ids(std::span<const GrantEntry* const> entries) {
  std::vector<std::uint64_t> ids;
  for (const GrantEntry* e : entries) {
    if (e->scope_id) ids.push_back(*e->scope_id);
  }
  return ids;
}

ScopeValues default_opener_scope() {
  ScopeValues scope;
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    // The nested braces make a JSON object, the shape url_scope_globs insists on.
    scope.allowed.push_back(nlohmann::ordered_json{{"url", url}});
  }
  return scope;
}

base::Result<CommandAuthority> resolve_command_authority(
    std::span<const CapabilityGrant> grants, std::map<std::string, ScopeValues, std::less<>> global_scopes) {
  std::vector<const CapabilityGrant*> ordered;
  for (const CapabilityGrant& g : grants) ordered.push_back(&g);
  // Sorting makes the entry order independent of the caller's: the configured grants come out as
  // default, desktop-login, offline-migration. Being stable, it keeps grants with equal
  // identifiers in their given order.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const CapabilityGrant* a, const CapabilityGrant* b) { return a->identifier < b->identifier; });

  CommandAuthority authority;
  for (const CapabilityGrant* grant : ordered) {
    auto windows = parse_globs(*grant, grant->windows);
    if (!windows) return base::err(windows.error());
    auto webviews = parse_globs(*grant, grant->webviews);
    if (!webviews) return base::err(webviews.error());

    std::vector<GrantEntry> entries;
    if (grant->local) {
      entries.push_back({GrantEntry::Context::Local, std::nullopt, *windows, *webviews, std::nullopt});
    }
    for (const std::string& text : grant->remote_urls) {
      auto pattern = UrlPattern::parse(text);
      if (!pattern) return base::err("capability " + grant->identifier + ": " + pattern.error());
      entries.push_back({GrantEntry::Context::Remote, std::move(pattern).value(), *windows, *webviews, std::nullopt});
    }
    for (const std::string& key : grant->commands) {
      // Entries are appended, so grants sharing a key add up. With two service hosts,
      // "plugin:app|name" would get 3 entries from default, 3 from desktop-login and 4 from
      // offline-migration.
      auto& list = authority.allowed_[key];
      list.insert(list.end(), entries.begin(), entries.end());
    }
  }

  // Without an "opener" scope both lists stay empty and check_open_url refuses every URL.
  if (auto it = global_scopes.find("opener"); it != global_scopes.end()) {
    auto allowed = url_scope_globs(it->second.allowed);
    if (!allowed) return base::err(allowed.error());
    auto denied = url_scope_globs(it->second.denied);
    if (!denied) return base::err(denied.error());
    authority.open_url_allowed_ = std::move(allowed).value();
    authority.open_url_denied_ = std::move(denied).value();
  }
  // This move must follow the opener step, which still reads global_scopes. Scopes of other
  // plug-ins are kept as given, without a check of their records.
  authority.global_scopes_ = std::move(global_scopes);
  return authority;
}

base::Result<CommandAuthority> make_command_authority() {
  std::vector<CapabilityGrant> grants = default_capability_grants();
  std::map<std::string, ScopeValues, std::less<>> scopes;
  scopes.emplace("opener", default_opener_scope());
  return resolve_command_authority(grants, std::move(scopes));
}

}  // namespace config

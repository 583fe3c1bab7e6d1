// The command authority: the capability grants in resolved form, the one table against
// which the page bridge judges every plug-in command call before the plug-in runs.
//
// It is made once at start-up and never changes afterwards, so any thread may judge calls
// on it at the same time without a lock (the bridge judges on the main thread anyway).
// Product commands (names without "plugin:") are not judged: each makes its own caller
// check first, and that check is its only gate.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "config/grants/capability_grants.h"
#include "config/grants/glob.h"
#include "config/grants/url_pattern.h"

namespace config {

// Where a call comes from, as the grants see it: one of the application's own pages
// (local), or any other page, with the URL the page bridge reported for it. A remote call
// whose URL did not parse carries none and matches no remote entry.
struct CallOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Remote;
  std::optional<UrlPatternInput> url;

  static CallOrigin local() { return {Kind::Local, std::nullopt}; }
  static CallOrigin remote(std::optional<UrlPatternInput> url) { return {Kind::Remote, std::move(url)}; }
  bool is_local() const { return kind == Kind::Local; }
};

// One entry of the allowed table: a context, the label globs, and an optional command scope.
struct GrantEntry {
  enum class Context { Local, Remote };
  Context context = Context::Local;
  std::optional<UrlPattern> url;  // the pattern of a remote entry
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  std::optional<std::uint64_t> scope_id;  // none in this configuration

  // Whether this entry admits a call from `origin` in the given window and web view.
  bool admits(const CallOrigin& origin, std::string_view window_label, std::string_view webview_label) const;
};

// Allowed and denied scope values; each value is a JSON record such as {"url": "https://*"}.
struct ScopeValues {
  std::vector<nlohmann::ordered_json> allowed;
  std::vector<nlohmann::ordered_json> denied;
};

class CommandAuthority {
 public:
  using Table = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

  // Judges one call. On success the call may run and is handed the entries that admitted
  // it (empty for a command that is not judged: product commands and the channel-data
  // fetch). On refusal the error is "Command <key> not allowed by ACL".
  base::Result<std::vector<const GrantEntry*>> judge(std::string_view key, std::string_view window_label,
                                                     std::string_view webview_label, const CallOrigin& origin) const;

  // Whether a command with this name is judged at all.
  bool is_judged(std::string_view key) const;

  // The URL-opening plug-in's check of the URL a page asked it to open, against the
  // opener's URL scope: a denied record that matches refuses, an allowed record that
  // matches admits, anything else is refused. A call that names an application to open
  // the URL with matches no record. Refusal: "Not allowed to open url <url>" followed by
  // " with <app>" when an application was named.
  base::Status check_open_url(std::string_view url, std::optional<std::string_view> with_app = std::nullopt) const;

  const Table& allowed() const { return allowed_; }
  const Table& denied() const { return denied_; }
  const std::map<std::uint64_t, ScopeValues>& command_scopes() const { return command_scopes_; }
  // The allowed and denied scope values of one plug-in, or null when it has none.
  const ScopeValues* global_scope(std::string_view plugin) const;
  // The command scope ids of the entries a call was admitted by.
  static std::vector<std::uint64_t> scope_ids(std::span<const GrantEntry* const> entries);
  // When true, commands without the "plugin:" prefix would be judged too. Always false here.
  bool access_list_enabled() const { return access_list_; }

 private:
  friend base::Result<CommandAuthority> resolve_command_authority(std::span<const CapabilityGrant>,
                                                                  std::map<std::string, ScopeValues, std::less<>>);

  Table allowed_;
  Table denied_;
  std::map<std::uint64_t, ScopeValues> command_scopes_;
  std::map<std::string, ScopeValues, std::less<>> global_scopes_;
  std::vector<Glob> open_url_allowed_;
  std::vector<Glob> open_url_denied_;
  bool access_list_ = false;
};

// The URL scope of the opener: web addresses of either scheme, mail and telephone links.
ScopeValues default_opener_scope();

// Resolves grants into the authority. The entries of one key come grant by grant in the
// order of the grants' identifiers; within a grant the local entry first, then one entry
// per remote pattern in the grant's order. Fails when a label glob, a URL pattern or an
// opener scope record does not parse.
base::Result<CommandAuthority> resolve_command_authority(std::span<const CapabilityGrant> grants,
                                                         std::map<std::string, ScopeValues, std::less<>> global_scopes);

// The application's authority: the three configured grants and the opener's URL scope.
base::Result<CommandAuthority> make_command_authority();

}  // namespace config

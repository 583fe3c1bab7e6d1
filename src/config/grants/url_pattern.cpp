/*
 * Turns the text of a URL pattern into eight globs, one per URL component, and tests a split-up
 * URL against them. parse() cuts the text at delimiters that no backslash escapes, fills in the
 * parts left out and hands each part to compile(), which checks its characters and builds the
 * glob. The cutting leaves escapes in place, because compile() is what removes them. The first
 * failure ends the parse with an error that quotes the whole pattern. A URL matches when all eight
 * globs accept their component.
 */
#include "config/grants/url_pattern.h"

#include <optional>
#include <utility>
#include <vector>

namespace config {
namespace {

enum class Component { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash };

const char* component_name(Component c) {
  switch (c) {
    case Component::Protocol: return "protocol";
    case Component::Username: return "username";
    case Component::Password: return "password";
    case Component::Hostname: return "hostname";
    case Component::Port: return "port";
    case Component::Pathname: return "pathname";
    case Component::Search: return "search";
    case Component::Hash: return "hash";
  }
  return "component";
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Characters that the URL parser keeps as they are in a path, query, fragment or user
// info. Anything else (spaces, quotes, non-ASCII, ...) would be percent-encoded in the URL,
// so a literal of it could never match; such a pattern is refused instead.
bool is_plain_url_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '%':
    // compile() refuses a bare "?" before it asks here, so in a pattern this admits only the
    // escaped form.
    case '?': return true;
    default: return false;
  }
}

// Asked after the escape is removed, so a backslash lifts a character's syntax meaning but not
// this limit: "\*" is fine in a path and refused in a hostname.
bool literal_allowed(Component c, char ch) {
  switch (c) {
    case Component::Protocol: return is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.';
    case Component::Hostname: return is_alpha(ch) || is_digit(ch) || ch == '-' || ch == '.' || ch == '_';
    case Component::Port: return is_digit(ch);
    default: return is_plain_url_char(ch);
  }
}

// The pattern syntax of URL patterns that this subset does not implement.
bool is_unsupported_syntax(char c) { return c == '(' || c == ')' || c == '{' || c == '}' || c == '+' || c == '?'; }

// The cast matters where char is signed: a non-ASCII byte would be negative there and never reach
// 0x80.
bool is_name_start(char c) { return is_alpha(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80; }

// Builds one component's matcher from its pattern text: "\x" is a literal x, "*" any run.
base::Result<Glob> compile(Component component, std::string_view text) {
  const auto fail = [&](const std::string& why) {
    return base::err(std::string(component_name(component)) + " \"" + std::string(text) + "\": " + why);
  };
  // Each "*" closes one piece and opens the next, so there is always one piece more than there are
  // stars: "a*b" gives "a" and "b", and empty text gives one empty piece.
  std::vector<std::string> pieces(1);
  std::string shown;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '*') {
      pieces.emplace_back();
      shown.push_back('*');
      continue;
    }
    if (c == '\\') {
      if (i + 1 == text.size()) return fail("ends with an escape");
      c = text[++i];
    } else if (is_unsupported_syntax(c)) {
      return fail(std::string("unsupported pattern syntax '") + c + "'");
    } else if (c == ':' && i + 1 < text.size() && is_name_start(text[i + 1])) {
      // A ":" before a digit or at the end of the text stays literal: "/a:1" passes, while "/a:id"
      // ends here.
      return fail("named groups are not supported");
    }
    if (!literal_allowed(component, c)) {
      return fail(std::string("character '") + c + "' is not allowed here");
    }
    // URL parsing lower-cases schemes and ordinary host names, so a capital kept here could not
    // match. The other components stay case-sensitive.
    if (component == Component::Protocol || component == Component::Hostname) c = to_lower(c);
    pieces.back().push_back(c);
    // Escapes are put back so that the shown text keeps literals apart from wildcards. A literal
    // ":" gains one even if it was written bare: "/a:1" is shown as "/a\:1".
    if (c == '*' || c == '\\' || is_unsupported_syntax(c) || c == ':') shown.push_back('\\');
    shown.push_back(c);
  }
  return Glob::from_pieces(std::move(pieces), std::move(shown));
}

// Position of the first of `stops` in `s` at or after `from` that no "\" escapes.
size_t find_unescaped(std::string_view s, std::string_view stops, size_t from = 0) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped character; after a trailing backslash this simply ends the loop.
      ++i;
      continue;
    }
    if (stops.find(s[i]) != std::string_view::npos) return i;
  }
  return std::string_view::npos;
}

// Scans forwards and remembers the last hit, because whether a backslash escapes the next
// character depends on what precedes it.
size_t rfind_unescaped(std::string_view s, char stop) {
  size_t found = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == stop) found = i;
  }
  return found;
}

// The protocol must be lower-case and literal; one with a wildcard, such as "http*", has no
// default port.
std::string_view default_port(std::string_view protocol) {
  if (protocol == "http" || protocol == "ws") return "80";
  if (protocol == "https" || protocol == "wss") return "443";
  if (protocol == "ftp") return "21";
  return {};
}

}  // namespace

UrlPattern::UrlPattern(std::string text, Glob protocol, Glob username, Glob password, Glob hostname, Glob port,
                       Glob pathname, Glob search, Glob hash)
    : text_(std::move(text)),
      protocol_(std::move(protocol)),
      username_(std::move(username)),
      password_(std::move(password)),
      hostname_(std::move(hostname)),
      port_(std::move(port)),
      pathname_(std::move(pathname)),
      search_(std::move(search)),
      hash_(std::move(hash)) {}

base::Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  const auto fail = [&](const std::string& why) {
    return base::err("URL pattern \"" + std::string(text) + "\": " + why);
  };

  // protocol ":" "//" authority [pathname] ["?" search] ["#" hash]
  size_t colon = find_unescaped(text, ":/?#");
  if (colon == std::string_view::npos || text[colon] != ':' || colon == 0) {
    // The first delimiter has to be the colon, so "/a:b" fails on its slash and "://host" on its
    // empty protocol.
    return fail("a protocol is required");
  }
  std::string_view protocol = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return fail("an authority (\"//\") is required");
  rest.remove_prefix(2);

  size_t authority_end = find_unescaped(rest, "/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  std::optional<std::string_view> username, password, port;
  std::string_view host_port = authority;
  if (size_t at = rfind_unescaped(authority, '@'); at != std::string_view::npos) {
    std::string_view user_info = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    size_t split = find_unescaped(user_info, ":");
    username = user_info.substr(0, split);
    // Without a colon the password stays unset and later becomes "*"; "user:@host" sets it to
    // empty text instead, which is not widened.
    if (split != std::string_view::npos) password = user_info.substr(split + 1);
  }
  if (!host_port.empty() && host_port.front() == '[') {
    return fail("bracketed IPv6 hosts are not supported");
  }
  std::string_view hostname = host_port;
  if (size_t split = find_unescaped(host_port, ":"); split != std::string_view::npos) {
    hostname = host_port.substr(0, split);
    port = host_port.substr(split + 1);
  }
  if (hostname.empty()) return fail("a hostname is required");

  std::optional<std::string_view> pathname, search, hash;
  // The fragment is cut off before the query is looked for, so a "?" behind the "#" cannot start a
  // query.
  size_t hash_at = find_unescaped(tail, "#");
  if (hash_at != std::string_view::npos) {
    hash = tail.substr(hash_at + 1);
    tail = tail.substr(0, hash_at);
  }
  size_t search_at = find_unescaped(tail, "?");
  if (search_at != std::string_view::npos) {
    // "*?" would be the optional modifier, not the start of the query.
    if (search_at > 0 && tail[search_at - 1] == '*' && (search_at < 2 || tail[search_at - 2] != '\\')) {
      return fail("the modifier \"?\" is not supported");
    }
    search = tail.substr(search_at + 1);
    tail = tail.substr(0, search_at);
  }
  if (!tail.empty()) pathname = tail;

  // Compiled first because the port step below needs the normalised protocol text.
  auto protocol_glob = compile(Component::Protocol, protocol);
  if (!protocol_glob) return fail(protocol_glob.error());

  const auto or_wildcard = [](std::optional<std::string_view> v) -> std::string_view {
    return v ? *v : std::string_view("*");
  };
  auto username_glob = compile(Component::Username, or_wildcard(username));
  if (!username_glob) return fail(username_glob.error());
  auto password_glob = compile(Component::Password, or_wildcard(password));
  if (!password_glob) return fail(password_glob.error());
  auto hostname_glob = compile(Component::Hostname, hostname);
  if (!hostname_glob) return fail(hostname_glob.error());

  std::string_view port_text = port.value_or("");
  if (!port_text.empty() && port_text == default_port(protocol_glob->text())) port_text = {};
  auto port_glob = compile(Component::Port, port_text);
  if (!port_glob) return fail(port_glob.error());

  std::string_view path_text = pathname.value_or("");
  if (path_text.empty() || path_text == "/") path_text = "*";
  auto pathname_glob = compile(Component::Pathname, path_text);
  if (!pathname_glob) return fail(pathname_glob.error());

  std::string_view search_text = search.value_or("");
  if (search_text.empty()) search_text = "*";
  auto search_glob = compile(Component::Search, search_text);
  if (!search_glob) return fail(search_glob.error());

  std::string_view hash_text = hash.value_or("");
  if (hash_text.empty()) hash_text = "*";
  auto hash_glob = compile(Component::Hash, hash_text);
  if (!hash_glob) return fail(hash_glob.error());

  return UrlPattern(std::string(text), std::move(protocol_glob).value(), std::move(username_glob).value(),
                    std::move(password_glob).value(), std::move(hostname_glob).value(), std::move(port_glob).value(),
                    std::move(pathname_glob).value(), std::move(search_glob).value(), std::move(hash_glob).value());
}

bool UrlPattern::matches(const UrlPatternInput& url) const {
  return protocol_.matches(url.protocol) && username_.matches(url.username) && password_.matches(url.password) &&
         hostname_.matches(url.hostname) && port_.matches(url.port) && pathname_.matches(url.pathname) &&
         search_.matches(url.search) && hash_.matches(url.hash);
}

}  // namespace config

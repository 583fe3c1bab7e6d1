/*
 * Turns environment variables into a transport for the bridge's HTTP client and, if asked, a
 * qualification, collecting failures as text instead of stopping. The transport is configured
 * before the qualification is made. A connect list that can't be read adds an error and leaves the
 * client unconfigured, yet the qualification is still tried.
 */
#include "app/headless_seams.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "bridge/states.h"
#include "shell/desktop.h"

namespace app {

namespace {

// A variable set to "" counts as unset, so emptying one turns its seam off.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The whole text must be digits: "80x" stops at the x and is refused, as are "", "+80", "0" and
// "65536".
std::optional<std::uint16_t> port_of(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "host:port:to_host:to_port"
std::optional<net::ConnectTo> connect_entry(std::string_view text) {
  // "a:443:b:8443" gives four parts. An IPv6 literal brings colons of its own, so it gives too
  // many and is refused.
  std::vector<std::string_view> parts;
  while (true) {
    auto colon = text.find(':');
    parts.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  if (parts.size() != 4 || parts[0].empty() || parts[2].empty()) return std::nullopt;
  auto port = port_of(parts[1]);
  auto to_port = port_of(parts[3]);
  if (!port || !to_port) return std::nullopt;
  return net::ConnectTo{std::string(parts[0]), *port, std::string(parts[2]), *to_port};
}

}  // namespace

base::Result<std::optional<net::TransportConfig>> transport_seams() {
  auto connect_to = env("TAMBLOR_HEADLESS_CONNECT_TO");
  auto ca_file = env("TAMBLOR_HEADLESS_CA_FILE");
  if (!connect_to && !ca_file) return std::optional<net::TransportConfig>();
  net::TransportConfig transport;
  const std::string entries = connect_to.value_or("");
  std::string_view rest = entries;
  // A trailing comma is accepted, because the rest is then empty and the loop ends. A leading or
  // doubled comma yields an empty entry, which fails the whole list.
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto entry = connect_entry(rest.substr(0, comma));
    if (!entry) return base::err(std::string("TAMBLOR_HEADLESS_CONNECT_TO: not host:port:to_host:to_port[,...]"));
    transport.connect_to.push_back(std::move(*entry));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  transport.ca_file = ca_file.value_or("");
  transport.use_environment_proxy = false;
  return std::optional<net::TransportConfig>(std::move(transport));
}

SeamsApplied apply_test_seams(fw::App& app) {
  SeamsApplied out;
  if (auto transport = transport_seams(); !transport) {
    out.errors.push_back(transport.error());
  } else if (*transport) {
    // The first test covers the Result, the second the optional inside it: with neither variable
    // set, the client keeps its configuration.
    desktop_http::Settings settings;
    settings.transport = std::move(**transport);
    app.state<desktop_http::DesktopHttpState>().configure(std::move(settings));
  }
  if (auto owner = env("TAMBLOR_HEADLESS_QUALIFY")) {
    auto generation = app.state<desktop_http::DesktopHttpState>().qualify(*owner, desktop::current_base_url(app));
    if (generation)
      out.generation = *generation;
    else
      out.errors.push_back("TAMBLOR_HEADLESS_QUALIFY: " + generation.error());
  }
  return out;
}

}  // namespace app

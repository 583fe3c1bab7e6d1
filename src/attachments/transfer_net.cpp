/*
 * Supplies the HTTP client, the request limits and the API address from which the transfer workers
 * build their exchanges.
 */
#include "attachments/transfer_net.h"

#include "bridge/states.h"

namespace desktop_attachments {

std::shared_ptr<net::HttpClient> http_client(const fw::App& app) {
  auto* http = app.try_state<desktop_http::DesktopHttpState>();
  if (!http) return nullptr;
  auto client = http->client();
  // A client that failed to start counts as none, so callers test a single null pointer.
  if (!client || client->start_error()) return nullptr;
  return client;
}

net::Request transfer_request(std::string method, std::string url, const TransferSettings& settings) {
  net::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout = settings.connect_limit;
  r.total_timeout = settings.total_limit;
  return r;
}

base::Result<base::Url> api_url(const std::string& api_origin, const std::string& path) {
  auto origin = base::Url::parse(api_origin);
  if (!origin) return base::err("DESKTOP_INVALID_ORIGIN");
  // A path that begins with a slash replaces whatever path the origin carries.
  auto joined = base::Url::parse(path, &*origin);
  if (!joined) return base::err("DESKTOP_INVALID_ORIGIN");
  return std::move(*joined);
}

}  // namespace desktop_attachments

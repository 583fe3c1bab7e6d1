// What the upload and download workers share about the network: the application's one HTTP
// client, a request with the transfers' limits, and the stop rule of every wait.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "attachments/transfer_settings.h"
#include "base/result.h"
#include "base/url.h"
#include "framework/app.h"
#include "net/http_client.h"

namespace desktop_attachments {

// The application's shared client, or nothing when it cannot run ("HTTP unavailable").
std::shared_ptr<net::HttpClient> http_client(const fw::App& app);

// A request without redirects, with the transfers' connect and total limits.
net::Request transfer_request(std::string method, std::string url, const TransferSettings& settings);

// The API origin joined with `path` (no query), or "DESKTOP_INVALID_ORIGIN".
base::Result<base::Url> api_url(const std::string& api_origin, const std::string& path);

// A wait that ended because the worker was told to stop: it sends nothing more.
inline bool cancelled(const net::Error& e) { return e.code == net::ErrorCode::wait_cancelled; }

}  // namespace desktop_attachments

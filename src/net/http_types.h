// Plain data of the HTTP client: requests, response heads, errors and the transport
// configuration. No libcurl type appears here, so users of the client never include curl.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace net {

// What went wrong, coarse enough for callers to map onto their own error codes.
enum class ErrorCode {
  invalid_request,  // the request was refused before anything was sent (URL, method, header)
  unavailable,      // the client cannot run (not started, shut down, wrong TLS backend)
  connect_failed,   // name resolution or TCP connection failed
  tls_failed,       // TLS handshake or certificate verification failed
  timeout,          // the connect or total time limit of the request ran out
  network,          // the connection broke while sending or receiving (before or after the head)
  protocol,         // the peer's answer was not valid HTTP
  truncated,        // the body ended before its announced Content-Length
  too_large,        // the response body exceeds the request's size cap
  upload_failed,    // the streamed request body was failed by its writer, or broke its length
  aborted,          // abort() was called or the exchange was dropped
  wait_expired,     // a wait's own deadline passed; the exchange goes on
  wait_cancelled,   // a wait's stop token fired; the exchange goes on
};

std::string_view error_code_name(ErrorCode code);

struct Error {
  ErrorCode code;
  std::string message;
};

template <class T>
using Result = base::Result<T, Error>;
using Status = base::Result<void, Error>;

inline base::Err<Error> fail(ErrorCode code, std::string message) { return {Error{code, std::move(message)}}; }

// One header line; names are kept as given (requests) or as received (responses).
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// ASCII case-insensitive comparison of header names.
bool header_name_equals(std::string_view a, std::string_view b);

// A request body whose bytes the caller writes while the request runs
// (Exchange::write_body_chunk / finish_body). With a length the request carries that
// Content-Length and the writer must deliver exactly that many bytes; without one the body
// goes out chunked.
struct StreamedBody {
  std::optional<std::uint64_t> length;
};

using RequestBody = std::variant<std::monostate, std::string, StreamedBody>;

struct Request {
  std::string method = "GET";
  std::string url;  // https only
  // Sent in this order after the Host line. The client adds nothing else except the
  // framing headers of the body (Content-Length or Transfer-Encoding). Content-Length,
  // Transfer-Encoding and Host may not be given here: the body decides the framing.
  std::vector<Header> headers;
  RequestBody body;
  // Zero means no limit of our own (the connect limit then falls back to libcurl's 300 s).
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  // Largest response body accepted; a larger announced Content-Length fails the body before
  // any byte of it is handed out, a body that grows past it fails at the crossing.
  std::optional<std::uint64_t> max_response_bytes;
  // How much received body the exchange buffers before it pauses the download until the
  // reader catches up.
  std::size_t receive_buffer_bytes = 256 * 1024;
};

struct ResponseHead {
  int status = 0;
  std::string reason;
  std::vector<Header> headers;  // in the order received, repeated names kept
  std::optional<std::uint64_t> content_length;

  // The first header of that name, compared case-insensitively.
  std::optional<std::string_view> header(std::string_view name) const;
  // Every header of that name, in order.
  std::vector<std::string_view> headers_named(std::string_view name) const;
};

// host:port of a URL, sent instead to to_host:to_port (TLS still checks `host`).
struct ConnectTo {
  std::string host;
  std::uint16_t port = 443;
  std::string to_host;
  std::uint16_t to_port = 443;
};

// How the client reaches the network. The product uses the default: the system trust store,
// real name resolution, proxies as the environment says. Only test harnesses fill it in.
struct TransportConfig {
  std::vector<ConnectTo> connect_to;
  std::string ca_file;  // PEM bundle that replaces the system trust store
  bool use_environment_proxy = true;
};

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline no_deadline = Deadline::max();

}  // namespace net

// The HTTP client: one libcurl multi handle driven by one I/O thread of its own.
//
// HttpClient::start hands a request to the I/O thread and returns at once with an Exchange.
// The caller then waits for the response head, reads the body chunk by chunk (or writes a
// streamed request body), each wait honouring a deadline and a stop token. abort() may be
// called from any thread and never blocks. Dropping the last reference to an Exchange aborts
// it. Redirects are never followed, there is no cookie engine, no content decoding and no
// connection reuse; TLS goes through OpenSSL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "net/http_types.h"

namespace net {

namespace detail {
struct Transfer;
class Engine;
}  // namespace detail

class Exchange {
 public:
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Waits until the response head has arrived (every interim 1xx answer is skipped), the
  // exchange failed, the deadline passed or the stop token fired.
  Result<ResponseHead> wait_head(Deadline deadline = no_deadline, std::stop_token stop = {});

  // The next piece of the response body, at most max_bytes long and never empty; nullopt at
  // the end of the body. Bytes received before a failure are handed out before the failure.
  Result<std::optional<std::string>> read_body_chunk(std::size_t max_bytes, Deadline deadline = no_deadline,
                                                     std::stop_token stop = {});

  // Reads the remaining body into one string; more than max_bytes fails with too_large.
  Result<std::string> read_all_body(std::uint64_t max_bytes, Deadline deadline = no_deadline,
                                    std::stop_token stop = {});

  // Streamed request body only. Waits until the previous chunk has been taken by the
  // connection, then queues this one; an empty chunk is accepted and does nothing.
  Status write_body_chunk(std::string bytes, Deadline deadline = no_deadline, std::stop_token stop = {});
  // Marks the end of the streamed body; with a declared length the bytes written must match.
  Status finish_body();
  // Fails the streamed body: the request ends with upload_failed carrying this message.
  void fail_body(std::string message);

  // Ends the exchange from any thread without waiting for the I/O thread.
  void abort();

  // Diagnostics: bytes received and not yet read, and whether the download is paused
  // because that buffer is full.
  std::size_t buffered_bytes() const;
  bool receive_paused() const;

 private:
  friend class HttpClient;
  explicit Exchange(std::shared_ptr<detail::Transfer> transfer);
  std::shared_ptr<detail::Transfer> t_;
};

class HttpClient {
 public:
  // Starts the I/O thread. A client that could not start (libcurl not built on OpenSSL, no
  // multi handle) reports it in start_error() and fails every request with unavailable.
  explicit HttpClient(TransportConfig transport = {});
  ~HttpClient();  // aborts every running exchange and joins the I/O thread
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const std::optional<Error>& start_error() const { return start_error_; }

  // Checks the request and hands it to the I/O thread. An invalid request fails here and
  // nothing is sent.
  Result<std::shared_ptr<Exchange>> start(Request request);

 private:
  std::optional<Error> start_error_;
  std::unique_ptr<detail::Engine> engine_;
};

// The TLS library under libcurl, as libcurl names it ("OpenSSL/3.0.x").
std::string tls_backend_name();
bool tls_backend_is_openssl();

}  // namespace net

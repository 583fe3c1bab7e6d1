// An HTTPS server on 127.0.0.1 for tests: it makes a fresh CA and a certificate for the
// production host (and any other names a test asks for) when it starts, answers scripted
// responses by path, injects byte-level faults and logs every request exactly as received.
//
// One connection carries one exchange; every connection runs on its own thread. Stalls wait
// on a Gate that the test opens, never on a timer. Every wait of the test side takes a
// deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/http_types.h"

namespace test_support {

using Deadline = std::chrono::steady_clock::time_point;

// The object store's domain (the build setting) and the test region: the server's
// certificate covers every bucket host "<bucket>.cos.<region>.<domain>" of it.
inline constexpr std::string_view OBJECT_STORAGE_DOMAIN = TAMBLOR_TEST_OBJECT_STORAGE_DOMAIN;
inline constexpr std::string_view OBJECT_REGION = "test-region";
inline std::string object_host(std::string_view bucket) {
  return std::string(bucket) + ".cos." + std::string(OBJECT_REGION) + "." + std::string(OBJECT_STORAGE_DOMAIN);
}
// The bucket host that every server answers for (connect-to map included).
inline const std::string OBJECT_HOST = object_host("files-1250000000");

inline Deadline deadline_in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// A stall point: connections that reach it wait until the test opens it.
class Gate {
 public:
  void open();
  // True once a connection has reached the gate (whether or not it was open).
  bool wait_reached(Deadline deadline);
  int reached() const;
  // Server side: counts the arrival and waits until the gate opens.
  void pass();

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int reached_ = 0;
};

// A response body written in pieces the test chooses (a server-sent-events stream): the
// server sends the head with a chunked body, then each piece as the test pushes it, until
// finish() (a clean end) or cut() (the connection closes without the end). It notices a
// client that went away, through a failed write or the peer closing its side.
class BodyStream {
 public:
  void push(std::string piece);
  void finish();
  void cut();
  // True once the head went out.
  bool wait_started(Deadline deadline);
  bool started() const;
  // True once the server saw the client go away.
  bool wait_client_gone(Deadline deadline);
  bool client_gone() const;

  // Server side: waits for the next piece (nullopt: end, with `clean` telling which), checking
  // `peer_closed` meanwhile.
  std::optional<std::string> next(bool& clean, const std::function<bool()>& peer_closed);
  void mark_started();
  void mark_gone();

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> pieces_;
  bool finished_ = false;
  bool cut_ = false;
  bool started_ = false;
  bool gone_ = false;
};

// How far the server got with a generated body, and whether it waits because the client has
// stopped taking bytes: it looks before each write whether the socket has room, and counts as
// held back until that write went through.
class BodyProgress {
 public:
  std::uint64_t sent() const;
  // Waits until the server is held back having sent more than `after` bytes; answers how many
  // it had sent then, or nothing at the deadline.
  std::optional<std::uint64_t> wait_held_back(std::uint64_t after, Deadline deadline) const;

  // Server side.
  void held_back(bool held, std::uint64_t sent);

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::uint64_t sent_ = 0;
  bool held_ = false;
};

struct Response {
  int status = 200;
  std::string reason;                                        // empty: the standard phrase of the status
  std::vector<std::pair<std::string, std::string>> headers;  // in order, repeats allowed
  std::string body;

  // Framing. By default Content-Length is the body's size (left out for 1xx, 204, 304).
  bool chunked = false;
  std::size_t chunk_size = 16 * 1024;
  std::optional<std::string> content_length;  // sent instead of the real size: may lie
  bool omit_content_length = false;           // the body then ends when the connection closes

  // Faults.
  bool close_before_head = false;           // read the request, then close without a byte
  std::shared_ptr<Gate> stall_before_head;  // wait before the first byte of the answer
  std::shared_ptr<Gate> stall_in_body;      // wait after the head and stall_after_bytes of body
  std::size_t stall_after_bytes = 0;
  std::optional<std::size_t> truncate_after;  // close after this many bytes of the (encoded) body
  std::optional<std::string> raw;             // these exact bytes are the whole answer
  std::shared_ptr<BodyStream> stream;         // the body comes in pieces (chunked), see BodyStream
  // The body is this many bytes of pattern_bytes, made as they are sent (never held whole);
  // stall_in_body and truncate_after apply to it as to `body`, and `chunked` frames it.
  std::optional<std::uint64_t> generated_body;
  std::shared_ptr<BodyProgress> progress;  // of the generated body

  static Response text(int status, std::string body, std::string content_type = "text/plain");
  static Response redirect(int status, std::string location);
};

// Byte `offset` of every generated body: a fixed pattern, so tests can check what they got.
std::uint8_t pattern_byte(std::uint64_t offset);
std::string pattern_bytes(std::uint64_t offset, std::size_t count);

// How the server reads the request body of a route, decided once the head has arrived.
struct Intake {
  bool keep = true;  // false: the body is hashed and counted as it streams in, never kept
  // Answer as soon as this many body bytes came, without reading the rest, then close: an
  // early answer in the middle of an upload.
  std::optional<std::uint64_t> answer_after;
  // Stop reading after stall_after body bytes until the gate opens.
  std::shared_ptr<Gate> stall;
  std::uint64_t stall_after = 0;
};

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string version;
  std::vector<std::string> header_lines;  // exactly as received, without the line end
  std::vector<net::Header> headers;       // the same lines split at the first colon, value trimmed
  std::string body;                       // de-chunked when the request was chunked
  bool chunked = false;
  std::uint64_t body_size = 0;  // bytes of the (de-chunked) body read, kept or not
  std::string body_sha256;      // hex digest of those bytes
  bool body_complete = true;    // false when the server answered before the body's end

  std::string path() const;  // target without the query
  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

using Handler = std::function<Response(const LoggedRequest&)>;

class HttpsTestServer {
 public:
  // The certificate names the production host, OBJECT_HOST, every bucket of the test region
  // and every extra host given here; the connect-to map has all but the bucket wildcard.
  explicit HttpsTestServer(std::vector<std::string> extra_hosts = {});
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::vector<std::string>& hosts() const { return hosts_; }

  // Connect-to entries for every certificate host (port 443) to this server, its CA file
  // as the only trust anchor, and no proxy.
  net::TransportConfig transport() const;
  // "https://<production host>" + path_and_query.
  std::string url(std::string_view path_and_query) const;
  std::string url_for(std::string_view host, std::string_view path_and_query) const;

  // Scripted answers by path (the query is not part of the match); a method of "" matches any.
  void route(std::string path, Response response) { route("", std::move(path), std::move(response)); }
  void route(std::string method, std::string path, Response response);
  void route(std::string path, Handler handler);
  // Every path that begins with `prefix`, for `method` ("" any), with its body read as
  // `intake` says. A later route wins over an earlier one.
  void route_prefix(std::string method, std::string prefix, Handler handler, Intake intake = {});
  // Connections accepted from now on wait before the TLS handshake until the gate opens.
  void stall_handshakes(std::shared_ptr<Gate> gate);

  std::vector<LoggedRequest> requests() const;
  bool wait_for_requests(std::size_t count, Deadline deadline) const;
  // Request body bytes received so far, across all requests (grows while a body streams in).
  bool wait_body_bytes(std::uint64_t count, Deadline deadline) const;
  int connections_accepted() const { return accepted_.load(); }
  // Connections whose handling ended (answer sent or fault done, or the peer went away).
  bool wait_connections_closed(int count, Deadline deadline) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
    bool prefix = false;
    Intake intake;
  };
  struct Tls;

  void accept_loop();
  void serve(int fd);
  std::optional<Route> find_route(const LoggedRequest& req);
  Response answer_for(const std::optional<Route>& route, const LoggedRequest& req);
  void remember_gate(const std::shared_ptr<Gate>& g);

  std::vector<std::string> hosts_;
  std::string dir_;
  std::string ca_file_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Route> routes_;
  std::vector<std::shared_ptr<Gate>> gates_;
  std::vector<std::shared_ptr<BodyStream>> streams_;
  std::shared_ptr<Gate> handshake_gate_;
  std::vector<LoggedRequest> log_;
  std::uint64_t body_bytes_ = 0;
  int closed_ = 0;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
};

}  // namespace test_support

/*
 * Runs an HTTPS server on a loopback port, with a certificate authority created for each instance,
 * and lets tests steer how each exchange goes wrong or stalls. One thread accepts connections and
 * starts a worker per connection; the worker does the handshake, reads one request, logs it, asks
 * the matching route for a response and closes. Gates, body streams and progress objects connect
 * the test thread to a worker in the middle of an exchange. Routes, log, counters and open sockets
 * are shared under m_, which is not held while a worker waits at a gate or runs a handler. The
 * destructor has to release blocked workers before it joins them.
 */
#include "https_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "config/build_settings.h"

namespace test_support {

// ---------------------------------------------------------------- Gate

void BodyStream::push(std::string piece) {
  std::lock_guard lk(m_);
  pieces_.push_back(std::move(piece));
  cv_.notify_all();
}
void BodyStream::finish() {
  std::lock_guard lk(m_);
  finished_ = true;
  cv_.notify_all();
}
void BodyStream::cut() {
  std::lock_guard lk(m_);
  cut_ = true;
  cv_.notify_all();
}
// Returns false if the deadline passes before the response head has been written.
bool BodyStream::wait_started(Deadline deadline) {
  std::unique_lock lk(m_);
  return cv_.wait_until(lk, deadline, [&] { return started_; });
}
bool BodyStream::started() const {
  std::lock_guard lk(m_);
  return started_;
}
bool BodyStream::wait_client_gone(Deadline deadline) {
  std::unique_lock lk(m_);
  return cv_.wait_until(lk, deadline, [&] { return gone_; });
}
bool BodyStream::client_gone() const {
  std::lock_guard lk(m_);
  return gone_;
}
void BodyStream::mark_started() {
  std::lock_guard lk(m_);
  started_ = true;
  cv_.notify_all();
}
std::uint64_t BodyProgress::sent() const {
  std::lock_guard lk(m_);
  return sent_;
}
// Waits until a write is held back with more than `after` bytes sent, and returns that count.
// Passing the previous result waits for a hold further into the body; nullopt means the deadline
// passed.
std::optional<std::uint64_t> BodyProgress::wait_held_back(std::uint64_t after, Deadline deadline) const {
  std::unique_lock lk(m_);
  if (!cv_.wait_until(lk, deadline, [&] { return held_ && sent_ > after; })) return std::nullopt;
  return sent_;
}
// The sender calls this with true before a write that finds no room in the socket, and with false
// and the new total once a write is done.
void BodyProgress::held_back(bool held, std::uint64_t sent) {
  std::lock_guard lk(m_);
  held_ = held;
  sent_ = sent;
  cv_.notify_all();
}

void BodyStream::mark_gone() {
  std::lock_guard lk(m_);
  gone_ = true;
  cv_.notify_all();
}
// Hands the worker the next piece, blocking until there is one. Returns nullopt at the end of the
// stream, and only then sets clean: true after finish(), false after cut() or when the client has
// left.
std::optional<std::string> BodyStream::next(bool& clean, const std::function<bool()>& peer_closed) {
  std::unique_lock lk(m_);
  for (;;) {
    // Queued pieces go out before the end is looked at, so data pushed before finish() or cut() is
    // still delivered.
    if (!pieces_.empty()) {
      std::string p = std::move(pieces_.front());
      pieces_.erase(pieces_.begin());
      return p;
    }
    if (cut_ || finished_) {
      // A cut wins over finish() if both were called.
      clean = finished_ && !cut_;
      return std::nullopt;
    }
    // A closed socket does not signal this condition variable, so the wait ends after 10 ms at the
    // latest to poll the peer.
    cv_.wait_for(lk, std::chrono::milliseconds(10));
    if (pieces_.empty() && !cut_ && !finished_) {
      // The socket check runs unlocked so that it does not hold up push() or finish(). State may
      // change meanwhile, which is why the loop starts over afterwards.
      lk.unlock();
      bool closed = peer_closed();
      lk.lock();
      if (closed) {
        gone_ = true;
        cv_.notify_all();
        clean = false;
        return std::nullopt;
      }
    }
  }
}

void Gate::open() {
  std::lock_guard lk(m_);
  // A gate stays open once opened: later calls to pass() count themselves and return at once.
  open_ = true;
  cv_.notify_all();
}

bool Gate::wait_reached(Deadline deadline) {
  std::unique_lock lk(m_);
  return cv_.wait_until(lk, deadline, [&] { return reached_ > 0; });
}

int Gate::reached() const {
  std::lock_guard lk(m_);
  return reached_;
}

// Announces the arrival before blocking, so a test can wait with wait_reached(), act while the
// worker is held, and then call open().
void Gate::pass() {
  std::unique_lock lk(m_);
  ++reached_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return open_; });
}

// ---------------------------------------------------------------- Response / LoggedRequest

Response Response::text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::redirect(int status, std::string location) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  r.body = "moved";
  return r;
}

// Without a '?', find returns npos and substr yields the whole target.
std::string LoggedRequest::path() const { return target.substr(0, target.find('?')); }

// Returns the first match; count() shows whether a header was sent more than once.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (net::header_name_equals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::size_t LoggedRequest::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const net::Header& h) { return net::header_name_equals(h.name, name); }));
}

// ---------------------------------------------------------------- certificates

namespace {

[[noreturn]] void die(const std::string& what) {
  // OpenSSL keeps its error details in a per-thread queue; they are printed here because the
  // exception carries only the short text.
  ERR_print_errors_fp(stderr);
  throw std::runtime_error("test server: " + what);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey make_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) die("key generation failed");
  return Pkey(k);
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives OpenSSL the subject and issuer certificates, from which values such as
  // "hash" and "keyid:always" are computed.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) die("extension " + value);
  // X509_add_ext stores a copy, so the extension is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds and signs one certificate. A null issuer makes a self-signed CA, and issuer_key must then
// be the certificate's own key; otherwise the result is a server certificate for dns_names.
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
               const std::vector<std::string>& dns_names) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago, which tolerates a small clock difference, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  // The hash is taken over the public key, so the key must have been set before this point.
  add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copies the issuer's subject key identifier, so the CA must already carry that extension.
    add_ext(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    std::string san;
    // The names {"a", "b"} become "DNS:a,DNS:b".
    for (const auto& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    add_ext(cert.get(), iss, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers all fields and extensions set above.
  if (!X509_sign(cert.get(), issuer_key, EVP_sha256())) die("signing failed");
  return cert;
}

std::string host_of_origin(std::string_view origin) {
  auto p = origin.find("://");
  if (p != std::string_view::npos) origin.remove_prefix(p + 3);
  return std::string(origin.substr(0, origin.find_first_of(":/")));
}

std::string standard_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// SHA-256 of a body as it streams in.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  // Finalizes the digest, so call it once, after the last update().
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      // High half first: the byte 0x3f becomes "3f".
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

struct HttpsTestServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

// ---------------------------------------------------------------- connection I/O

namespace {

// Blocking TLS reads and writes over one accepted socket.
class Conn {
 public:
  Conn(SSL* ssl) : ssl_(ssl) {}
  // Frees the TLS state only. SSL_set_fd leaves the socket with its owner, so serve() still has to
  // close it.
  ~Conn() { SSL_free(ssl_); }

  bool handshake() { return SSL_accept(ssl_) == 1; }

  // Fills buf_ with at least `need` bytes; false on EOF or error.
  bool fill(std::size_t need) {
    while (buf_.size() < need) {
      char tmp[16384];
      // One read may bring more than was asked for; the surplus stays in buf_ for the next call.
      int n = SSL_read(ssl_, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
      if (on_bytes) on_bytes(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Returns a line without its CRLF and keeps the bytes after it buffered, so the start of a body
  // that arrived with the headers is not lost. Returns nullopt on EOF, error or an overlong line.
  std::optional<std::string> read_line() {
    for (;;) {
      auto p = buf_.find("\r\n");
      if (p != std::string::npos) {
        std::string line = buf_.substr(0, p);
        buf_.erase(0, p + 2);
        return line;
      }
      // Gives up once more than 1 MiB is buffered without a line end.
      if (buf_.size() > 1 << 20) return std::nullopt;
      // Asking for one byte more than is buffered forces at least one read.
      if (!fill(buf_.size() + 1)) return std::nullopt;
    }
  }

  // Up to max bytes: what is buffered, else what one TLS record brings.
  std::optional<std::string> read_some(std::size_t max) {
    if (buf_.empty() && !fill(1)) return std::nullopt;
    std::string out = buf_.substr(0, max);
    buf_.erase(0, out.size());
    return out;
  }

  bool write(std::string_view data) {
    while (!data.empty()) {
      // SSL_write takes an int length, so large data goes out in slices of at most 1 MiB.
      int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends the TLS close_notify. Paths that skip this call let the client see the connection end
  // without a proper TLS close, as in a truncated transfer.
  void close() { SSL_shutdown(ssl_); }

  // Whether the socket takes more bytes now, without waiting.
  bool has_room() const {
    pollfd p{SSL_get_fd(ssl_), POLLOUT, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT);
  }

  std::function<void(std::size_t)> on_bytes;  // counts raw bytes read (head and body)

 private:
  SSL* ssl_;
  std::string buf_;
};

}  // namespace

// ---------------------------------------------------------------- server

HttpsTestServer::HttpsTestServer(std::vector<std::string> extra_hosts) {
  signal(SIGPIPE, SIG_IGN);  // a client that goes away must not kill the test process
  // The first host is the one url() uses and the common name of the server certificate.
  hosts_.push_back(host_of_origin(config::PRODUCTION_WEB_ORIGIN));
  hosts_.push_back(OBJECT_HOST);
  for (auto& h : extra_hosts) hosts_.push_back(std::move(h));

  char tmpl[] = "/tmp/tamblor-https-XXXXXX";
  // mkdtemp replaces the X characters in place, hence the writable array.
  if (!mkdtemp(tmpl)) throw std::runtime_error("test server: mkdtemp failed");
  dir_ = tmpl;
  ca_file_ = dir_ + "/ca.pem";

  Pkey ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "Tamblor Test CA", nullptr, ca_key.get(), 1, {});
  Pkey leaf_key = make_key();
  // Every bucket of the test region: the hosts a presigned URL may name.
  std::vector<std::string> names = hosts_;
  // A wildcard covers exactly one label, so any bucket name without a dot matches.
  names.push_back("*.cos." + std::string(OBJECT_REGION) + "." + std::string(OBJECT_STORAGE_DOMAIN));
  Cert leaf = make_cert(leaf_key.get(), hosts_.front(), ca.get(), ca_key.get(), 2, names);

  // Clients read the CA from this file through transport(); the private keys are not written to
  // disk.
  FILE* f = std::fopen(ca_file_.c_str(), "w");
  if (!f || !PEM_write_X509(f, ca.get())) die("writing the CA file");
  std::fclose(f);

  tls_ = std::make_unique<Tls>();
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (!tls_->ctx) die("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION);
  // The context takes its own references to the certificate and key, but takes over the extra
  // chain certificate, so it is given a duplicate and `ca` can still be freed here.
  if (SSL_CTX_use_certificate(tls_->ctx, leaf.get()) != 1 || SSL_CTX_use_PrivateKey(tls_->ctx, leaf_key.get()) != 1 ||
      SSL_CTX_add_extra_chain_cert(tls_->ctx, X509_dup(ca.get())) != 1) {
    die("loading the server certificate");
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below; parallel test
  // processes therefore do not collide.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    die("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The pipe must exist before the acceptor starts, since its loop polls the read end to learn
  // about shutdown.
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) die("pipe");
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Stops in a fixed order: refuse new connections, unblock the workers, stop the acceptor, join the
// workers, and only then close the descriptors and delete the directory.
HttpsTestServer::~HttpsTestServer() {
  std::vector<std::shared_ptr<Gate>> gates;
  {
    std::lock_guard lk(m_);
    stopping_ = true;
    gates = gates_;
    if (handshake_gate_) gates.push_back(handshake_gate_);
    for (auto& st : streams_) st->cut();
    // Shut down rather than closed: blocked reads and writes return, while the descriptor stays
    // with its worker, which closes it in serve().
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& g : gates) g->open();
  char c = 1;
  (void)!::write(wake_pipe_[1], &c, 1);
  // The acceptor is the only thread that adds to workers_, so after this join the list no longer
  // grows.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(m_);
    // The threads are moved out so that they can be joined without m_, which each worker needs in
    // order to finish.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

net::TransportConfig HttpsTestServer::transport() const {
  net::TransportConfig t;
  // Requests keep their real host name and port 443 for TLS and headers, while the connection goes
  // to this server's port on loopback.
  for (const auto& h : hosts_) t.connect_to.push_back({h, 443, "127.0.0.1", port_});
  t.ca_file = ca_file_;
  // A proxy from the environment could take the requests away from the loopback server.
  t.use_environment_proxy = false;
  return t;
}

std::string HttpsTestServer::url(std::string_view path_and_query) const {
  return url_for(hosts_.front(), path_and_query);
}

std::string HttpsTestServer::url_for(std::string_view host, std::string_view path_and_query) const {
  return "https://" + std::string(host) + std::string(path_and_query);
}

// Call with m_ held. Remembered gates are opened by the destructor, so a test that ends without
// opening one does not hang in the join.
void HttpsTestServer::remember_gate(const std::shared_ptr<Gate>& g) {
  if (g) gates_.push_back(g);
}

void HttpsTestServer::route(std::string method, std::string path, Response response) {
  std::lock_guard lk(m_);
  remember_gate(response.stall_before_head);
  remember_gate(response.stall_in_body);
  if (response.stream) streams_.push_back(response.stream);
  // Each request gets a copy of the response, but the copies share its gates and stream; an opened
  // gate stays open for later requests.
  routes_.push_back(
      {std::move(method), std::move(path), [response](const LoggedRequest&) { return response; }, false, Intake{}});
}

void HttpsTestServer::route(std::string path, Handler handler) {
  std::lock_guard lk(m_);
  // An empty method matches any request method.
  routes_.push_back({"", std::move(path), std::move(handler), false, Intake{}});
}

void HttpsTestServer::route_prefix(std::string method, std::string prefix, Handler handler, Intake intake) {
  std::lock_guard lk(m_);
  remember_gate(intake.stall);
  routes_.push_back({std::move(method), std::move(prefix), std::move(handler), true, std::move(intake)});
}

// Offset 0 gives 11, offset 1 gives 142 and offset 256 gives 18. The term with offset >> 8 keeps
// one 256-byte block from equalling the next, so data placed at a wrong block offset shows up.
std::uint8_t pattern_byte(std::uint64_t offset) {
  return static_cast<std::uint8_t>((offset * 131 + (offset >> 8) * 7 + 11) & 0xff);
}

// The content depends on the offset alone, so a test can check any range without holding the whole
// body.
std::string pattern_bytes(std::uint64_t offset, std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>(pattern_byte(offset + i));
  return out;
}

void HttpsTestServer::stall_handshakes(std::shared_ptr<Gate> gate) {
  std::lock_guard lk(m_);
  // Each worker reads this when it starts, so set it before the client connects; null lets later
  // connections through.
  handshake_gate_ = std::move(gate);
}

std::vector<LoggedRequest> HttpsTestServer::requests() const {
  std::lock_guard lk(m_);
  return log_;
}

bool HttpsTestServer::wait_for_requests(std::size_t count, Deadline deadline) const {
  std::unique_lock lk(m_);
  // Counts every request since the server started, not those since the call.
  return cv_.wait_until(lk, deadline, [&] { return log_.size() >= count; });
}

bool HttpsTestServer::wait_body_bytes(std::uint64_t count, Deadline deadline) const {
  std::unique_lock lk(m_);
  // The total runs over all requests, and includes bytes of bodies that were never completed.
  return cv_.wait_until(lk, deadline, [&] { return body_bytes_ >= count; });
}

bool HttpsTestServer::wait_connections_closed(int count, Deadline deadline) const {
  std::unique_lock lk(m_);
  return cv_.wait_until(lk, deadline, [&] { return closed_ >= count; });
}

void HttpsTestServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // poll can fail when a signal interrupts it; the loop just polls again.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Registering the socket and starting its worker under one lock means the destructor either
    // finds both or has already set stopping_, in which case the connection is dropped here.
    std::lock_guard lk(m_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Searches from the newest route back, so a later route overrides an earlier one for the same
// path. Returns a copy, which stays valid when routes are added during the exchange.
std::optional<HttpsTestServer::Route> HttpsTestServer::find_route(const LoggedRequest& req) {
  std::lock_guard lk(m_);
  std::string path = req.path();
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    bool path_matches = it->prefix ? path.compare(0, it->path.size(), it->path) == 0 : it->path == path;
    if (path_matches && (it->method.empty() || it->method == req.method)) return *it;
  }
  return std::nullopt;
}

Response HttpsTestServer::answer_for(const std::optional<Route>& route, const LoggedRequest& req) {
  if (!route) return Response::text(404, "no route");
  // The handler runs without m_, so it may itself call server methods that take the lock.
  Response r = route->handler(req);
  std::lock_guard lk(m_);
  remember_gate(r.stall_before_head);
  remember_gate(r.stall_in_body);
  if (r.stream) streams_.push_back(r.stream);
  return r;
}

void HttpsTestServer::serve(int fd) {
  // The socket leaves open_fds_ and is closed under one lock. Otherwise the destructor could shut
  // down a descriptor number that had already been reused.
  auto finish = [&] {
    std::lock_guard lk(m_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
    ++closed_;
    cv_.notify_all();
  };
  std::shared_ptr<Gate> hs;
  {
    std::lock_guard lk(m_);
    hs = handshake_gate_;
  }
  // The TCP connection is accepted by now, so the client sees a connect that succeeds and a
  // handshake that does not progress.
  if (hs) hs->pass();

  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  {
    // This block ends before finish() runs, so the TLS object is freed while its socket is still
    // open.
    Conn conn(ssl);
    // A lambda, so that a return at any stage ends only the exchange and finish() still runs.
    auto exchange = [&] {
      if (!conn.handshake()) return;
      LoggedRequest req;
      auto request_line = conn.read_line();
      if (!request_line) return;
      auto sp1 = request_line->find(' ');
      auto sp2 = request_line->rfind(' ');
      // Split at the first and last space: "GET /a HTTP/1.1" gives "GET", "/a" and "HTTP/1.1". A
      // line with no space or only one ends the connection.
      if (sp1 == std::string::npos || sp2 == sp1) return;
      req.method = request_line->substr(0, sp1);
      req.target = request_line->substr(sp1 + 1, sp2 - sp1 - 1);
      req.version = request_line->substr(sp2 + 1);
      for (;;) {
        auto line = conn.read_line();
        if (!line) return;
        if (line->empty()) break;
        req.header_lines.push_back(*line);
        auto colon = line->find(':');
        std::string_view lv(*line);
        // A line without a colon is kept as a name with an empty value.
        req.headers.push_back({std::string(lv.substr(0, colon)),
                               colon == std::string::npos ? std::string() : std::string(trim(lv.substr(colon + 1)))});
      }
      // Body: count its bytes as they arrive so tests can watch a streamed upload.
      const auto route = find_route(req);
      // The route is chosen before the body is read, because its intake decides how much to read,
      // where to pause and whether to keep the bytes.
      const Intake intake = route ? route->intake : Intake{};
      Digest digest;
      bool stalled = false;
      // Takes one piece of the body; false once the server stops reading early.
      auto take = [&](std::string_view data) {
        {
          std::lock_guard lk(m_);
          // Counted before a possible stall, so wait_body_bytes() can already see the bytes that
          // led to it.
          body_bytes_ += data.size();
          cv_.notify_all();
        }
        digest.update(data);
        req.body_size += data.size();
        if (intake.keep) req.body += data;
        if (intake.stall && !stalled && req.body_size >= intake.stall_after) {
          stalled = true;
          // While the worker waits here it reads nothing, so further upload data fills the socket
          // buffers and the client eventually has to wait.
          intake.stall->pass();
        }
        return !(intake.answer_after && req.body_size >= *intake.answer_after);
      };
      // The most to read next: up to the stall point or the early answer, so they land exactly.
      auto limit = [&](std::uint64_t left) {
        // Example with stall_after 100000: the first read takes at most 65536 bytes, and reads
        // after that are capped so that their sum stops at exactly 100000.
        std::uint64_t n = std::min<std::uint64_t>(left, 1 << 16);
        if (intake.stall && !stalled && intake.stall_after > req.body_size)
          n = std::min(n, intake.stall_after - req.body_size);
        if (intake.answer_after && *intake.answer_after > req.body_size)
          n = std::min(n, *intake.answer_after - req.body_size);
        // At least 1, since a read of zero bytes would never advance the loop.
        return static_cast<std::size_t>(std::max<std::uint64_t>(n, 1));
      };
      // An answer_after of 0 answers on the headers alone, without reading any body.
      bool reading = !(intake.answer_after && *intake.answer_after == 0);
      auto te = req.header("transfer-encoding");
      if (te && net::header_name_equals(*te, "chunked")) {
        req.chunked = true;
        while (reading) {
          auto size_line = conn.read_line();
          if (!size_line) return;
          // The size is hexadecimal and may be followed by extensions: "1a;x=1" means 26 bytes.
          // Text that is not a number throws, which ends the connection in the catch below.
          std::size_t size = std::stoul(size_line->substr(0, size_line->find(';')), nullptr, 16);
          if (size == 0) {
            while (true) {  // trailers up to the blank line
              auto t = conn.read_line();
              if (!t) return;
              if (t->empty()) break;
            }
            break;
          }
          while (size > 0 && reading) {
            auto data = conn.read_some(limit(size));
            if (!data) return;
            size -= data->size();
            reading = take(*data);
          }
          // The CRLF after the chunk data must be consumed, or it would be taken for the next size
          // line.
          if (size == 0 && !conn.read_line()) return;
        }
      } else if (auto cl = req.header("content-length")) {
        std::uint64_t left = std::stoull(*cl);
        while (left > 0 && reading) {
          auto data = conn.read_some(limit(left));
          // A client that leaves in the middle of its body ends the exchange here, so the request
          // does not appear in the log.
          if (!data) return;
          left -= data->size();
          reading = take(*data);
        }
        req.body_complete = left == 0;
      }
      // Applies to both kinds of framing: a body the server stopped reading early is not reported
      // as complete.
      if (!reading) req.body_complete = false;
      req.body_sha256 = digest.hex();
      {
        std::lock_guard lk(m_);
        // Logged before the answer is produced, so wait_for_requests() returns even while the
        // response is held at a gate.
        log_.push_back(req);
        cv_.notify_all();
      }

      Response r = answer_for(route, req);
      if (r.raw) {
        // Raw bytes replace status line, headers and body alike, and no TLS close follows.
        conn.write(*r.raw);
        return;
      }
      if (r.close_before_head) return;
      if (r.stall_before_head) r.stall_before_head->pass();

      std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                         (r.reason.empty() ? standard_reason(r.status) : r.reason) + "\r\n";
      for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
      // HTTP defines these statuses as having no body, so they get neither an automatic
      // Content-Length from r.body nor its bytes.
      bool bodiless_status = r.status < 200 || r.status == 204 || r.status == 304;
      if (r.chunked || r.stream) {
        head += "Transfer-Encoding: chunked\r\n";
      } else if (r.content_length) {
        // Sent as given, even if it disagrees with the body, so a test can announce a wrong
        // length.
        head += "Content-Length: " + *r.content_length + "\r\n";
      } else if (r.generated_body && !r.omit_content_length) {
        head += "Content-Length: " + std::to_string(*r.generated_body) + "\r\n";
      } else if (!r.omit_content_length && !bodiless_status) {
        head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
      }
      // One request per connection; the worker never looks for a second one.
      head += "Connection: close\r\n\r\n";

      if (r.stream) {
        if (!conn.write(head)) {
          r.stream->mark_gone();
          return;
        }
        r.stream->mark_started();
        // The client sends nothing more after its request: a readable socket means it closed.
        auto peer_closed = [fd] {
          pollfd p{fd, POLLIN, 0};
          return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
        };
        for (;;) {
          bool clean = false;
          auto piece = r.stream->next(clean, peer_closed);
          if (!piece) {
            // Only a finished stream gets the last chunk and the TLS close. After a cut the client
            // sees the chunked body break off.
            if (clean) {
              conn.write("0\r\n\r\n");
              conn.close();
            }
            return;
          }
          // An empty chunk would be written with size 0, which marks the end of the body.
          if (piece->empty()) continue;
          char hex[32];
          std::snprintf(hex, sizeof hex, "%zx\r\n", piece->size());
          if (!conn.write(std::string(hex) + *piece + "\r\n")) {
            r.stream->mark_gone();
            return;
          }
        }
      }
      if (r.generated_body) {
        if (!conn.write(head)) return;
        std::uint64_t total = *r.generated_body;
        // Headers still announce the full size, so the client can notice that bytes are lacking.
        if (r.truncate_after) total = std::min<std::uint64_t>(total, *r.truncate_after);
        std::uint64_t sent = 0;
        // Without a gate the stall counts as already done, which also keeps the null gate from
        // being used below.
        bool stalled = !r.stall_in_body;
        while (sent < total) {
          std::uint64_t n = std::min<std::uint64_t>(total - sent, 1 << 16);
          // The piece ends exactly at the stall point. With stall_after_bytes 0 it becomes empty,
          // so the gate comes before the first body byte.
          if (!stalled) n = std::min<std::uint64_t>(n, std::max<std::uint64_t>(r.stall_after_bytes, sent) - sent);
          if (n > 0) {
            const bool held = r.progress && !conn.has_room();
            // Reported before the write, because the write itself blocks until the client reads
            // again.
            if (held) r.progress->held_back(true, sent);
            std::string piece = pattern_bytes(sent, static_cast<std::size_t>(n));
            if (r.chunked) {
              char hex[32];
              std::snprintf(hex, sizeof hex, "%zx\r\n", piece.size());
              piece = hex + piece + "\r\n";
            }
            if (!conn.write(piece)) return;
            sent += n;
            if (r.progress) r.progress->held_back(false, sent);
          }
          if (!stalled && sent >= r.stall_after_bytes) {
            stalled = true;
            r.stall_in_body->pass();
          }
        }
        // A stall point past the end of what is sent still holds the worker here, after the last
        // byte and before the connection ends.
        if (!stalled) r.stall_in_body->pass();
        // A truncated body gets neither the last chunk nor the TLS close.
        if (total == *r.generated_body && (!r.chunked || conn.write("0\r\n\r\n"))) conn.close();
        return;
      }
      std::string body;
      // For HEAD the headers still describe the body that GET would return, but nothing follows
      // them.
      if (req.method != "HEAD" && !bodiless_status) {
        if (r.chunked) {
          // chunk_size must not be 0, or the loop would not advance. Ten bytes with chunk_size 4
          // go out as chunks of 4, 4 and 2.
          for (std::size_t i = 0; i < r.body.size(); i += r.chunk_size) {
            std::string_view piece = std::string_view(r.body).substr(i, r.chunk_size);
            char hex[32];
            std::snprintf(hex, sizeof hex, "%zx\r\n", piece.size());
            body += hex;
            body += piece;
            body += "\r\n";
          }
          body += "0\r\n\r\n";
        } else {
          body = r.body;
        }
      }
      // For a chunked response the limit counts encoded bytes, size lines included, so the cut can
      // fall inside the framing.
      bool truncated = r.truncate_after && *r.truncate_after < body.size();
      if (truncated) body.resize(*r.truncate_after);

      if (!conn.write(head)) return;
      std::string_view rest(body);
      if (r.stall_in_body) {
        // Capped at the body size, so a stall point beyond the end pauses after the last byte.
        std::size_t first = std::min(r.stall_after_bytes, rest.size());
        if (!conn.write(rest.substr(0, first))) return;
        rest.remove_prefix(first);
        r.stall_in_body->pass();
      }
      if (!conn.write(rest)) return;
      if (!truncated) conn.close();
    };
    try {
      // An exception that left a thread's function would terminate the whole process. Errors from
      // parsing the request and from route handlers both end up here.
      exchange();
    } catch (const std::exception& e) {  // a malformed request ends its connection, not the test
      std::fprintf(stderr, "test server: %s\n", e.what());
    }
  }
  // Reached on every path, so closed_ also counts connections that failed in the handshake or were
  // cut off.
  finish();
}

}  // namespace test_support

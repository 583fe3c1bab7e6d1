/*
 * Runs https requests over libcurl on one background thread while callers wait on each exchange
 * from their own threads. HttpClient::start checks the request, fills a Transfer with a configured
 * easy handle and posts it to the Mailbox; the Engine thread then drives it and ends it through
 * complete and detach. libcurl's callbacks and the Exchange methods meet in the Transfer, under
 * its mutex and condition variable. Pausing gives back-pressure both ways: an Exchange method
 * clears a pause flag and posts pause_changed, and the Engine applies it. A Transfer's mutex is
 * released before anything is posted.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace net {
namespace detail {

namespace {

// The backend can only be chosen before curl_global_init, so the two calls keep this order.
// call_once makes concurrent first callers wait until both are done.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Ask for OpenSSL where libcurl carries several TLS backends; harmless otherwise.
    curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE to us: a peer that resets the connection
    // must end the exchange, not the process. A handler someone installed stays.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  });
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty string needs its own test, since all_of is true for an empty range.
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// Strips line ends from the back only, because libcurl hands over header lines with their CR LF
// still on. The result views the caller's bytes and must not outlive them.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// from_chars takes no plus sign or space, and the check on p refuses leftovers: "12" gives 12,
// while "+12", "12 " and a number above 64 bits give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The error buffer is more specific than the general text for the code, so it goes first when it
// is filled. A code that the switch does not list stays ErrorCode::network.
Error map_curl_error(CURLcode code, const char* errbuf) {
  std::string text = (errbuf && errbuf[0]) ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  ErrorCode kind = ErrorCode::network;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: kind = ErrorCode::connect_failed; break;
    case CURLE_OPERATION_TIMEDOUT: kind = ErrorCode::timeout; break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT: kind = ErrorCode::tls_failed; break;
    case CURLE_PARTIAL_FILE: kind = ErrorCode::truncated; break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_TOO_MANY_REDIRECTS: kind = ErrorCode::protocol; break;
    case CURLE_URL_MALFORMAT: kind = ErrorCode::invalid_request; break;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT: kind = ErrorCode::unavailable; break;
    default: break;
  }
  return Error{kind, std::move(text)};
}

}  // namespace

// The I/O thread's inbox. Transfers keep it alive, so an Exchange that outlives its client
// posts into a closed mailbox instead of a freed multi handle.
struct Mailbox {
  // pause_changed carries no flags: the I/O thread reads the Transfer's current ones, so a
  // repeated or late command does no harm.
  enum class Kind { add, abort, pause_changed };
  struct Command {
    Kind kind;
    std::shared_ptr<Transfer> transfer;
  };
  std::mutex m;
  std::vector<Command> queue;
  CURLM* multi = nullptr;
  bool closed = false;

  // Never blocks beyond the short lock; false when the client has shut down.
  bool post(Kind kind, std::shared_ptr<Transfer> t) {
    std::lock_guard lk(m);
    if (closed) return false;
    queue.push_back({kind, std::move(t)});
    // Stays inside the lock so that closed cannot turn true, and the multi handle be freed,
    // between the check and this call. A wakeup sent before the thread polls makes its next poll
    // return at once.
    curl_multi_wakeup(multi);
    return true;
  }
};

// One request in flight. Fields under `m` are shared between the I/O thread (libcurl
// callbacks) and the Exchange's callers; the curl handles belong to the I/O thread once
// the transfer was added.
struct Transfer {
  // Runs once no Exchange, queued command or Engine map entry holds the transfer, so the handle
  // has left the multi by then. The easy handle goes first because it still points at both lists.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (connect_to_list) curl_slist_free_all(connect_to_list);
  }

  // Fixed at start.
  std::shared_ptr<Mailbox> mailbox;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::optional<std::uint64_t> max_response_bytes;
  // At least 1, as start sees to: a limit of 0 would pause the transfer before its first byte.
  std::size_t receive_buffer_bytes = 0;
  bool head_only = false;  // HEAD: the answer has no body whatever it announces
  bool streamed = false;
  std::optional<std::uint64_t> declared_length;  // streamed body only

  // I/O thread only.
  std::string fixed_body;  // in-memory request body
  std::size_t fixed_off = 0;
  std::optional<ResponseHead> parsing;  // head being received (interim answers reset it)
  std::uint64_t upload_sent = 0;        // streamed bytes handed to libcurl

  // Shared, under m.
  std::mutex m;
  std::condition_variable_any cv;
  bool aborted = false;
  bool finished = false;  // libcurl is done with the transfer
  std::optional<Error> error;
  bool head_ready = false;
  ResponseHead head;
  std::string body;  // received, not yet read: body[body_off..]
  std::size_t body_off = 0;
  std::uint64_t received = 0;
  bool body_done = false;
  bool recv_paused = false;
  // streamed upload
  std::string up_chunk;
  std::size_t up_off = 0;
  // Bytes accepted from the writer, never more than declared_length. upload_sent trails it by what
  // is still unread in up_chunk.
  std::uint64_t up_written = 0;
  bool up_finished = false;
  std::optional<std::string> up_fail;
  bool send_paused = false;

  std::size_t buffered() const { return body.size() - body_off; }

  // Keeps the first cause. When a callback stops the transfer, the general error that libcurl
  // reports afterwards does not replace the callback's own.
  void set_error(Error e) {
    if (!error) error = std::move(e);
  }

  // Wakes the I/O thread so that it applies the pause flags; call without holding m.
  void post_pause_changed(const std::shared_ptr<Transfer>& self) { mailbox->post(Mailbox::Kind::pause_changed, self); }

  // Waits on cv for pred; an error when the wait itself ended first.
  template <class Pred>
  std::optional<Error> wait(std::unique_lock<std::mutex>& lk, Deadline deadline, const std::stop_token& stop,
                            Pred pred) {
    bool ok;
    if (deadline == no_deadline) {
      ok = cv.wait(lk, stop, pred);
    } else {
      ok = cv.wait_until(lk, stop, deadline, pred);
    }
    // Both waits return pred's own value, so a state that is ready wins over a stop request or a
    // deadline that came at the same moment.
    if (ok) return std::nullopt;
    if (stop.stop_requested()) return Error{ErrorCode::wait_cancelled, "the wait was cancelled"};
    return Error{ErrorCode::wait_expired, "the wait's deadline passed"};
  }

  // --- libcurl callbacks (I/O thread) ---

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    // Any return other than len makes libcurl end the transfer, which is how header_line refuses a
    // head.
    return t->header_line(std::string_view(data, len)) ? len : 0;
  }

  // Takes one complete line per call and builds the head in parsing, which needs no lock because
  // only this thread uses it. Readers see nothing until finish_head moves it into head.
  bool header_line(std::string_view line) {
    if (line.empty()) return true;
    {
      std::lock_guard lk(m);
      if (aborted) return false;
      if (head_ready) return true;  // trailers of a chunked body: not part of the head
    }
    // A status line starts a fresh head whatever came before. In "HTTP/1.1 200 OK" the space is at
    // 8, the code at 9 to 11 and the reason from 13; "HTTP/1.1 2000" fails because index 12 is
    // neither a space nor a line end.
    if (line.rfind("HTTP/", 0) == 0) {
      ResponseHead h;
      auto sp = line.find(' ');
      if (sp == std::string_view::npos || line.size() < sp + 4) return fail_head("malformed status line");
      if (line.size() > sp + 4 && line[sp + 4] != ' ' && line[sp + 4] != '\r' && line[sp + 4] != '\n') {
        return fail_head("malformed status line");
      }
      auto code = parse_u64(line.substr(sp + 1, 3));
      if (!code || *code < 100 || *code > 999) return fail_head("malformed status line");
      h.status = static_cast<int>(*code);
      if (line.size() > sp + 4) h.reason = std::string(trim_ows(line.substr(sp + 5)));
      parsing = std::move(h);
      return true;
    }
    if (!parsing) return fail_head("header before the status line");
    if (line == "\r\n" || line == "\n") {
      if (parsing->status < 200) {  // interim answer: the real one follows
        parsing.reset();
        return true;
      }
      return finish_head();
    }
    // The folded text joins the previous value with one space: "a" followed by a line "  b"
    // becomes "a b".
    if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
      if (parsing->headers.empty()) return fail_head("continuation line without a header");
      auto& v = parsing->headers.back().value;
      auto more = trim_ows(line);
      if (!more.empty()) {
        if (!v.empty()) v.push_back(' ');
        v.append(more);
      }
      return true;
    }
    // The value may be empty but the name may not. "X-A:  1" gives the name "X-A" and the value
    // "1".
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail_head("malformed header line");
    parsing->headers.push_back(
        Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
    return true;
  }

  // Takes m itself, so callers must not hold it. The false travels back through on_header and
  // stops the transfer.
  bool fail_head(std::string why) {
    std::lock_guard lk(m);
    set_error(Error{ErrorCode::protocol, std::move(why)});
    cv.notify_all();
    return false;
  }

  // The length checks come before the lock because fail_head takes m too. Content-Length lines
  // that agree count as one, so 5 and 5 give 5, while 5 and 6, or a value that is no plain number,
  // fail the exchange.
  bool finish_head() {
    ResponseHead h = std::move(*parsing);
    parsing.reset();
    std::optional<std::uint64_t> length;
    for (auto v : h.headers_named("content-length")) {
      auto parsed = parse_u64(v);
      if (!parsed || (length && *length != *parsed)) return fail_head("invalid or conflicting Content-Length");
      length = parsed;
    }
    h.content_length = length;
    std::lock_guard lk(m);
    head = std::move(h);
    head_ready = true;
    // A HEAD answer and 204/304 announce a length but carry no body.
    bool bodiless = head_only || h.status == 204 || h.status == 304;
    // The head is published even when the body is too large: wait_head still returns it, and
    // read_body_chunk then reports the error.
    bool too_big = !bodiless && max_response_bytes && length && *length > *max_response_bytes;
    if (too_big) set_error(Error{ErrorCode::too_large, "the announced body is larger than allowed"});
    cv.notify_all();
    return !too_big;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    std::lock_guard lk(t->m);
    if (t->aborted || t->error) return 0;
    if (len == 0) return 0;
    // The first comparison catches a sum that wraps. A total equal to the limit passes: with a
    // limit of 10 and 8 received, 2 more bytes are taken and 3 are refused.
    if (t->max_response_bytes && (t->received + len < t->received || t->received + len > *t->max_response_bytes)) {
      t->set_error(Error{ErrorCode::too_large, "the body is larger than allowed"});
      t->cv.notify_all();
      return 0;
    }
    // Looks at what was stored before this call, so the buffer can pass its limit by one
    // callback's data: with a limit of 100 and 99 stored, the whole piece is still taken.
    if (t->buffered() >= t->receive_buffer_bytes) {
      t->recv_paused = true;  // libcurl keeps this data and hands it again on resume
      return CURL_WRITEFUNC_PAUSE;
    }
    // Drop what the reader has taken once it outweighs what is left, so a reader that never
    // quite empties the buffer does not keep the whole body in memory.
    if (t->body_off > 0 && t->body_off >= t->buffered()) {
      // With 10 bytes stored and 6 read, the 4 left move to the front; with 4 read nothing moves.
      // An erase thus never moves more bytes than were read.
      t->body.erase(0, t->body_off);
      t->body_off = 0;
    }
    t->body.append(data, len);
    t->received += len;
    t->cv.notify_all();
    return len;
  }

  static size_t on_read(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t cap = size * n;
    // An in-memory body belongs to this thread, so no lock is taken. Once it is all handed over k
    // is 0, which libcurl reads as the end of the body.
    if (!t->streamed) {
      size_t k = std::min(cap, t->fixed_body.size() - t->fixed_off);
      std::memcpy(buf, t->fixed_body.data() + t->fixed_off, k);
      t->fixed_off += k;
      return k;
    }
    std::lock_guard lk(t->m);
    if (t->aborted) return CURL_READFUNC_ABORT;
    if (t->up_fail) {
      t->set_error(Error{ErrorCode::upload_failed, *t->up_fail});
      t->cv.notify_all();
      return CURL_READFUNC_ABORT;
    }
    size_t avail = t->up_chunk.size() - t->up_off;
    if (avail > 0) {
      size_t k = std::min(cap, avail);
      // With a declared length the last byte waits for finish_body, so a body that its
      // writer fails at the very end never reaches the server complete.
      if (t->declared_length && !t->up_finished && t->upload_sent + k >= *t->declared_length) {
        // With a declared length of 10 and nothing sent, a chunk of 10 gives 9 here. The next call
        // gives 0 and pauses until finish_body sets up_finished.
        k = static_cast<size_t>(*t->declared_length - 1 - t->upload_sent);
      }
      // Returning 0 would tell libcurl that the body is complete, so a k of 0 goes on to the pause
      // below.
      if (k > 0) {
        std::memcpy(buf, t->up_chunk.data() + t->up_off, k);
        t->up_off += k;
        t->upload_sent += k;
        if (t->up_off == t->up_chunk.size()) {
          t->up_chunk.clear();
          t->up_off = 0;
          t->cv.notify_all();  // room for the writer's next chunk
        }
        return k;
      }
    } else if (t->up_finished) {
      return 0;
    }
    // Set under m before libcurl sees the pause, so a writer that runs next knows that it must
    // post a resume.
    t->send_paused = true;
    return CURL_READFUNC_PAUSE;
  }
};

// Owns the multi handle and the one thread that runs transfers. active_ is used by that thread
// alone and so needs no lock.
class Engine {
 public:
  Engine(TransportConfig transport, CURLM* multi) : transport_(std::move(transport)) {
    mailbox_ = std::make_shared<Mailbox>();
    mailbox_->multi = multi;
    // Started last, since run uses mailbox_ and its multi handle at once.
    thread_ = std::thread([this] { run(); });
  }

  // The join must come before the cleanup: while it winds down, the thread still removes easy
  // handles from the multi.
  ~Engine() {
    {
      std::lock_guard lk(mailbox_->m);
      stopping_ = true;
      curl_multi_wakeup(mailbox_->multi);
    }
    thread_.join();
    curl_multi_cleanup(mailbox_->multi);
  }

  const TransportConfig& transport() const { return transport_; }
  const std::shared_ptr<Mailbox>& mailbox() const { return mailbox_; }

 private:
  void run() {
    for (;;) {
      std::vector<Mailbox::Command> commands;
      bool stop;
      {
        // Taking the queue and closing the mailbox happen under one lock, so on shutdown a command
        // is either in this last batch or refused by post.
        std::lock_guard lk(mailbox_->m);
        commands.swap(mailbox_->queue);
        stop = stopping_;
        if (stop) mailbox_->closed = true;
      }
      for (auto& c : commands) handle(c);
      if (stop) break;
      int running = 0;
      curl_multi_perform(mailbox_->multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(mailbox_->multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        // A copy, because detach erases the map entry it comes from. The result is passed by value
        // for a like reason: msg does not outlast the removal of its handle.
        auto t = it->second;
        complete(t, msg->data.result);
      }
      // Returns on socket activity, a wakeup or one of libcurl's own timers; the 1000 ms only
      // bound an idle wait.
      curl_multi_poll(mailbox_->multi, nullptr, 0, 1000, nullptr);
    }
    std::vector<std::shared_ptr<Transfer>> rest;
    // Copied out first because detach erases from active_, which would break a loop over it.
    for (auto& [easy, t] : active_) rest.push_back(t);
    for (auto& t : rest) {
      {
        std::lock_guard lk(t->m);
        t->set_error(Error{ErrorCode::aborted, "the HTTP client shut down"});
      }
      detach(t);
    }
  }

  void handle(Mailbox::Command& c) {
    auto& t = c.transfer;
    switch (c.kind) {
      case Mailbox::Kind::add: {
        bool aborted;
        {
          std::lock_guard lk(t->m);
          aborted = t->aborted;
        }
        if (aborted) return end_unstarted(t, Error{ErrorCode::aborted, "the exchange was aborted"});
        if (curl_multi_add_handle(mailbox_->multi, t->easy) != CURLM_OK) {
          return end_unstarted(t, Error{ErrorCode::unavailable, "the request could not be queued"});
        }
        // libcurl's callbacks hold a bare Transfer pointer. This entry keeps the object alive
        // until detach, even when the Exchange is gone.
        active_.emplace(t->easy, t);
        return;
      }
      case Mailbox::Kind::abort:
        // The transfer may have completed before this command was read. Its handle cannot
        // meanwhile belong to another transfer, since the command keeps this one alive.
        if (active_.count(t->easy)) detach(t);
        return;
      case Mailbox::Kind::pause_changed: {
        if (!active_.count(t->easy)) return;
        int mask;
        {
          // The lock must end before curl_easy_pause, because on_write takes m again and would
          // deadlock.
          std::lock_guard lk(t->m);
          mask = (t->recv_paused ? CURLPAUSE_RECV : 0) | (t->send_paused ? CURLPAUSE_SEND : 0);
        }
        // May call the write callback at once with the data held back while paused.
        curl_easy_pause(t->easy, mask);
        return;
      }
    }
  }

  // For transfers that never entered the multi handle, which therefore must not go through detach.
  static void end_unstarted(const std::shared_ptr<Transfer>& t, Error e) {
    std::lock_guard lk(t->m);
    t->set_error(std::move(e));
    t->finished = true;
    t->cv.notify_all();
  }

  void complete(const std::shared_ptr<Transfer>& t, CURLcode code) {
    {
      std::lock_guard lk(t->m);
      if (code == CURLE_OK) {
        // libcurl's success alone is not enough: without a head the caller has no status to act
        // on.
        if (!t->head_ready) {
          t->set_error(Error{ErrorCode::protocol, "the answer had no response head"});
        } else {
          t->body_done = true;
        }
      } else {
        // Errors raised by our own callbacks (size cap, abort, failed body) come first.
        t->set_error(map_curl_error(code, t->errbuf));
      }
    }
    detach(t);
  }

  // Takes the transfer out of the multi handle and wakes its waiters.
  void detach(const std::shared_ptr<Transfer>& t) {
    // Removal comes before finished is set, so whoever sees finished knows that no callback will
    // follow. Callers must have released m, which is taken below.
    curl_multi_remove_handle(mailbox_->multi, t->easy);
    active_.erase(t->easy);
    std::lock_guard lk(t->m);
    if (t->aborted) t->set_error(Error{ErrorCode::aborted, "the exchange was aborted"});
    t->finished = true;
    t->cv.notify_all();
  }

  TransportConfig transport_;
  std::shared_ptr<Mailbox> mailbox_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  bool stopping_ = false;  // under mailbox_->m
  std::thread thread_;
};

}  // namespace detail

using detail::Transfer;

// ---------------------------------------------------------------- Exchange

Exchange::Exchange(std::shared_ptr<Transfer> transfer) : t_(std::move(transfer)) {}

// Dropping an exchange early cancels its request; after the transfer has finished, abort posts
// nothing.
Exchange::~Exchange() { abort(); }

void Exchange::abort() {
  bool post;
  {
    std::lock_guard lk(t_->m);
    if (t_->aborted) return;
    t_->aborted = true;
    // A finished transfer has already left the multi handle. Waiters are woken here, without
    // waiting for the I/O thread to handle the command.
    post = !t_->finished;
    t_->cv.notify_all();
  }
  if (post) t_->mailbox->post(detail::Mailbox::Kind::abort, t_);
}

// Returns a copy and takes nothing, so it may be called again. A ready head goes before an error
// that followed it; that error shows when the body is read.
Result<ResponseHead> Exchange::wait_head(Deadline deadline, std::stop_token stop) {
  std::unique_lock lk(t_->m);
  auto waited =
      t_->wait(lk, deadline, stop, [&] { return t_->aborted || t_->head_ready || t_->error || t_->finished; });
  if (t_->aborted) return fail(ErrorCode::aborted, "the exchange was aborted");
  if (waited) return base::Err<Error>{*waited};
  if (t_->head_ready) return t_->head;
  if (t_->error) return base::Err<Error>{*t_->error};
  return fail(ErrorCode::protocol, "the answer had no response head");
}

Result<std::optional<std::string>> Exchange::read_body_chunk(std::size_t max_bytes, Deadline deadline,
                                                             std::stop_token stop) {
  // A request for 0 bytes becomes 1, so a returned chunk is never empty and only an absent value
  // means the end of the body.
  max_bytes = std::max<std::size_t>(max_bytes, 1);
  bool resume = false;
  std::string out;
  {
    std::unique_lock lk(t_->m);
    auto waited = t_->wait(lk, deadline, stop, [&] {
      return t_->aborted || t_->buffered() > 0 || t_->error || t_->body_done || t_->finished;
    });
    if (t_->aborted) return fail(ErrorCode::aborted, "the exchange was aborted");
    if (waited) return base::Err<Error>{*waited};
    // Bytes that arrived before an error are given out first, and the error follows once the
    // buffer is empty. After an abort they are no longer given out.
    if (t_->buffered() == 0) {
      if (t_->error) return base::Err<Error>{*t_->error};
      return std::optional<std::string>{};
    }
    std::size_t k = std::min(max_bytes, t_->buffered());
    out.assign(t_->body, t_->body_off, k);
    t_->body_off += k;
    if (t_->body_off == t_->body.size()) {
      t_->body.clear();
      t_->body_off = 0;
    }
    // With a limit of 100 and 120 bytes stored, taking 20 leaves the transfer paused and taking 21
    // resumes it.
    if (t_->recv_paused && t_->buffered() < t_->receive_buffer_bytes) {
      t_->recv_paused = false;
      resume = true;
    }
  }
  if (resume) t_->post_pause_changed(t_);
  return std::optional<std::string>(std::move(out));
}

Result<std::string> Exchange::read_all_body(std::uint64_t max_bytes, Deadline deadline, std::stop_token stop) {
  std::string all;
  for (;;) {
    // The deadline is a point in time, so it covers the whole body and not each piece of up to 1
    // MiB.
    auto chunk = read_body_chunk(1 << 20, deadline, stop);
    if (!chunk) return base::Err<Error>{std::move(chunk).error()};
    if (!chunk->has_value()) return all;
    // A body of exactly max_bytes passes. One byte more aborts the exchange, so the rest is not
    // downloaded.
    if (all.size() + (*chunk)->size() > max_bytes) {
      abort();
      return fail(ErrorCode::too_large, "the body is larger than allowed");
    }
    all += **chunk;
  }
}

// Holds one chunk at a time: a second call waits until on_read has emptied up_chunk. Success means
// that the bytes were taken over, not that they were sent.
Status Exchange::write_body_chunk(std::string bytes, Deadline deadline, std::stop_token stop) {
  if (!t_->streamed) return fail(ErrorCode::invalid_request, "the request has no streamed body");
  if (bytes.empty()) return {};
  bool resume = false;
  {
    std::unique_lock lk(t_->m);
    auto waited =
        t_->wait(lk, deadline, stop, [&] { return t_->aborted || t_->up_chunk.empty() || t_->error || t_->finished; });
    if (t_->aborted) return fail(ErrorCode::aborted, "the exchange was aborted");
    if (t_->error) return base::Err<Error>{*t_->error};
    if (t_->finished) return fail(ErrorCode::upload_failed, "the request has already ended");
    if (waited) return base::Err<Error>{*waited};
    if (t_->up_finished) return fail(ErrorCode::invalid_request, "the body was already finished");
    if (t_->up_fail) return fail(ErrorCode::upload_failed, *t_->up_fail);
    // up_written never exceeds the declared length, so the subtraction cannot wrap. With 10
    // declared and 7 written, 3 bytes pass and 4 set up_fail.
    if (t_->declared_length && bytes.size() > *t_->declared_length - t_->up_written) {
      t_->up_fail = "more body bytes than the declared length";
      // A paused upload has to run once more, for it is on_read that sees up_fail and ends the
      // request.
      resume = true;
    } else {
      t_->up_written += bytes.size();
      t_->up_chunk = std::move(bytes);
      t_->up_off = 0;
      resume = t_->send_paused;
    }
    if (resume) t_->send_paused = false;
  }
  if (resume) t_->post_pause_changed(t_);
  // Looks again because fail_body may have run on another thread meanwhile; this also returns the
  // length failure set above.
  std::lock_guard lk(t_->m);
  if (t_->up_fail) return fail(ErrorCode::upload_failed, *t_->up_fail);
  return {};
}

Status Exchange::finish_body() {
  if (!t_->streamed) return fail(ErrorCode::invalid_request, "the request has no streamed body");
  bool resume;
  bool short_body = false;
  {
    std::lock_guard lk(t_->m);
    if (t_->aborted) return fail(ErrorCode::aborted, "the exchange was aborted");
    if (t_->up_fail) return fail(ErrorCode::upload_failed, *t_->up_fail);
    // Without a declared length any total is accepted. With 10 declared and 9 written the body
    // fails, and on_read stops the request before it is complete.
    if (t_->declared_length && t_->up_written != *t_->declared_length) {
      t_->up_fail = "fewer body bytes than the declared length";
      short_body = true;
    } else {
      t_->up_finished = true;
    }
    // Both outcomes need on_read to run again: to send the withheld last byte, to report the end,
    // or to act on up_fail.
    resume = t_->send_paused;
    t_->send_paused = false;
  }
  if (resume) t_->post_pause_changed(t_);
  if (short_body) return fail(ErrorCode::upload_failed, "fewer body bytes than the declared length");
  return {};
}

void Exchange::fail_body(std::string message) {
  bool resume;
  {
    std::lock_guard lk(t_->m);
    // The first reason stays, and it takes effect in on_read. A request with an in-memory body
    // never looks at it.
    if (!t_->up_fail) t_->up_fail = std::move(message);
    resume = t_->send_paused;
    t_->send_paused = false;
  }
  if (resume) t_->post_pause_changed(t_);
}

std::size_t Exchange::buffered_bytes() const {
  std::lock_guard lk(t_->m);
  return t_->buffered();
}

bool Exchange::receive_paused() const {
  std::lock_guard lk(t_->m);
  return t_->recv_paused;
}

// ---------------------------------------------------------------- HttpClient

std::string tls_backend_name() {
  detail::global_init_once();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return (info && info->ssl_version) ? std::string(info->ssl_version) : std::string();
}

// Tests the start of the text only. The empty name, given when libcurl could not be loaded, fails
// too.
bool tls_backend_is_openssl() { return tls_backend_name().rfind("OpenSSL/", 0) == 0; }

HttpClient::HttpClient(TransportConfig transport) {
  detail::global_init_once();
  // A failure in this constructor is kept in start_error_ and leaves engine_ null; start then
  // returns it for each request.
  if (!tls_backend_is_openssl()) {
    start_error_ = Error{ErrorCode::unavailable, "libcurl does not use OpenSSL: " + tls_backend_name()};
    return;
  }
  CURLM* multi = curl_multi_init();
  if (!multi) {
    start_error_ = Error{ErrorCode::unavailable, "libcurl could not make a multi handle"};
    return;
  }
  // From here the Engine owns multi and cleans it up once its thread has ended.
  engine_ = std::make_unique<detail::Engine>(std::move(transport), multi);
}

// Defined here, where Engine is a complete type, as its unique_ptr needs to destroy it. Exchanges
// still running end with ErrorCode::aborted.
HttpClient::~HttpClient() = default;

namespace {

// CR or LF would end the header line and begin another. NUL would cut the text short, because
// libcurl gets it as a C string.
bool bad_value_byte(char c) { return c == '\r' || c == '\n' || c == '\0'; }

Status check_url(const std::string& url) {
  // This also catches NUL, at which c_str() would end the URL that libcurl sees.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return fail(ErrorCode::invalid_request, "the URL holds a space or a control character");
  }
  // libcurl reads "https:///x" as host "x"; an empty authority is no host.
  if (url.rfind("https://", 0) == 0 && url.size() > 8 && url[8] == '/') {
    return fail(ErrorCode::invalid_request, "the URL has no host");
  }
  CURLU* u = curl_url();
  if (!u) return fail(ErrorCode::unavailable, "out of memory");
  // Without flags libcurl guesses no scheme, so "example.com/x" does not parse.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  // Both start as null because the chain below may stop before it sets them, and curl_free accepts
  // null.
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = rc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  bool https = ok && std::string_view(scheme) == "https" && host && host[0];
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (!ok) return fail(ErrorCode::invalid_request, "the URL does not parse");
  if (!https) return fail(ErrorCode::invalid_request, "only https URLs are allowed");
  return {};
}

}  // namespace

Result<std::shared_ptr<Exchange>> HttpClient::start(Request req) {
  if (!engine_)
    return base::Err<Error>{start_error_.value_or(Error{ErrorCode::unavailable, "the client is not running"})};
  if (!detail::is_token(req.method)) return fail(ErrorCode::invalid_request, "the method is not a token");
  if (auto s = check_url(req.url); !s) return base::Err<Error>{s.error()};

  bool has_accept = false;
  bool has_expect = false;
  std::vector<std::string> lines;
  for (const auto& h : req.headers) {
    if (!detail::is_token(h.name)) return fail(ErrorCode::invalid_request, "header name is not a token: " + h.name);
    if (std::any_of(h.value.begin(), h.value.end(), bad_value_byte)) {
      return fail(ErrorCode::invalid_request, "header value holds CR, LF or NUL: " + h.name);
    }
    // The host follows from the URL and the framing from the body set up below. A second,
    // different length would leave the server unsure where the request ends.
    if (header_name_equals(h.name, "host") || header_name_equals(h.name, "content-length") ||
        header_name_equals(h.name, "transfer-encoding")) {
      return fail(ErrorCode::invalid_request, "the client sets this header itself: " + h.name);
    }
    has_accept = has_accept || header_name_equals(h.name, "accept");
    has_expect = has_expect || header_name_equals(h.name, "expect");
    // "Name;" is libcurl's way to send a header with an empty value.
    lines.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Take away what libcurl would add on its own.
  if (!has_accept) lines.emplace_back("Accept:");
  // Left in place, Expect would make libcurl hold larger uploads back for a while, waiting for a
  // 100 answer.
  if (!has_expect) lines.emplace_back("Expect:");

  // No other thread sees t before it is posted, so its fields are set without m. On an early
  // return its destructor frees the handle and the lists.
  auto t = std::make_shared<Transfer>();
  t->mailbox = engine_->mailbox();
  t->max_response_bytes = req.max_response_bytes;
  t->receive_buffer_bytes = std::max<std::size_t>(req.receive_buffer_bytes, 1);
  t->easy = curl_easy_init();
  if (!t->easy) return fail(ErrorCode::unavailable, "libcurl could not make a handle");
  for (const auto& l : lines) {
    // A failed append returns null and leaves the old list intact, so assigning straight to
    // header_list would leak it. The text is copied, so l need not live on.
    curl_slist* next = curl_slist_append(t->header_list, l.c_str());
    if (!next) return fail(ErrorCode::unavailable, "out of memory");
    t->header_list = next;
  }
  for (const auto& c : engine_->transport().connect_to) {
    // An entry such as a:443:b:8443 connects to b in place of a, while the certificate is still
    // checked against a.
    std::string entry = c.host + ":" + std::to_string(c.port) + ":" + c.to_host + ":" + std::to_string(c.to_port);
    curl_slist* next = curl_slist_append(t->connect_to_list, entry.c_str());
    if (!next) return fail(ErrorCode::unavailable, "out of memory");
    t->connect_to_list = next;
  }

  CURL* e = t->easy;
  bool ok = true;
  // The value passes through a variadic call, so its own type must be the one libcurl reads: 0L
  // rather than 0, curl_off_t for a size. After the first refusal the rest are skipped, and ok is
  // tested once at the end. libcurl copies string options but not lists, which is why the lists
  // live in the Transfer.
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // One connection per exchange: nothing of one request (a stalled or half-read
  // connection) can leak into the next, and a request is never silently replayed.
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  const auto& transport = engine_->transport();
  // Clearing CAPATH as well leaves the given file as the source of trusted roots, without
  // libcurl's default directory.
  if (!transport.ca_file.empty()) {
    set(CURLOPT_CAINFO, transport.ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (t->connect_to_list) set(CURLOPT_CONNECT_TO, t->connect_to_list);
  // An empty string turns proxies off. With the option unset, libcurl would read them from
  // environment variables.
  if (!transport.use_environment_proxy) set(CURLOPT_PROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_PATH_AS_IS, 1L);
  // A count of 0 or less is not passed on, here and for the total, so libcurl's own default
  // applies.
  if (req.connect_timeout.count() > 0) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.total_timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
  set(CURLOPT_ERRORBUFFER, t->errbuf);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, t.get());
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  set(CURLOPT_WRITEDATA, t.get());
  set(CURLOPT_HTTPHEADER, t->header_list);

  const std::string& m = req.method;
  bool upload = !std::holds_alternative<std::monostate>(req.body);
  if (!upload && (m == "POST" || m == "PUT" || m == "PATCH")) {
    // These carry "Content-Length: 0" when they have no body, as servers expect.
    req.body = std::string();
    upload = true;
  }
  if (upload) {
    // -1 means unknown: a streamed body without a length goes out in chunked encoding.
    curl_off_t size = -1;
    if (auto* bytes = std::get_if<std::string>(&req.body)) {
      // Moved into the Transfer because on_read copies from it after start has returned and req is
      // gone.
      t->fixed_body = std::move(*bytes);
      size = static_cast<curl_off_t>(t->fixed_body.size());
    } else {
      const auto& s = std::get<StreamedBody>(req.body);
      t->streamed = true;
      t->declared_length = s.length;
      if (s.length) size = static_cast<curl_off_t>(*s.length);
    }
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE, size);
    set(CURLOPT_READFUNCTION, &Transfer::on_read);
    set(CURLOPT_READDATA, t.get());
    // CURLOPT_UPLOAD makes libcurl send PUT. This replaces only the method's name, so the body is
    // still uploaded.
    if (m != "PUT") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
    t->head_only = true;
  } else {
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (!ok) return fail(ErrorCode::unavailable, "libcurl refused an option");
  // A streamed body of declared length 0 is complete from the start.
  if (t->streamed && t->declared_length == std::uint64_t{0}) t->up_finished = true;

  // From this call on the curl handles belong to the I/O thread, so every option and field must be
  // set by now.
  if (!t->mailbox->post(detail::Mailbox::Kind::add, t)) return fail(ErrorCode::unavailable, "the client has shut down");
  // Dropping the last pointer to the Exchange aborts a request that is still running.
  return std::shared_ptr<Exchange>(new Exchange(t));
}

}  // namespace net

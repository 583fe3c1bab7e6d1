/*
 * Moves one stored object from the service to the page in chunks the page asks for. Begin checks
 * the caller, then hands a Job to a Worker and registers the other ends of its promise and
 * mailbox. The Worker fetches the view endpoint, follows its redirect, answers the begin and then
 * serves reads from the mailbox until a chunk is final or fails. The caller's context is validated
 * again after network waits and before bytes leave. Promises dropped unanswered reach the page as
 * aborted, so stopping a worker needs no answer of its own.
 */
#include "attachments/download.h"

#include <memory>
#include <utility>

#include "attachments/storage_rules.h"
#include "attachments/transfer_net.h"
#include "bridge/cookies.h"
#include "bridge/attachment_context.h"
#include "bridge/qualification.h"
#include "bridge/rules.h"
#include "config/origins.h"

namespace desktop_attachment_download {

namespace {

using desktop_attachments::MAX_CHUNK_BYTES;
using desktop_attachments::MAX_TRANSFER_BYTES;
using desktop_http::AttachmentContext;

constexpr desktop_attachments::KindCodes CODES{"DESKTOP_DOWNLOAD_BUSY", "DESKTOP_DOWNLOAD_OWNER_MISMATCH",
                                               "DESKTOP_DOWNLOAD_ABORTED"};
constexpr const char* ABORTED = "DESKTOP_DOWNLOAD_ABORTED";
constexpr const char* NOT_FOUND = "DESKTOP_DOWNLOAD_NOT_FOUND";
constexpr const char* ID_INVALID = "DESKTOP_DOWNLOAD_ID_INVALID";

// What begin hands to the worker.
struct Job {
  // The handles and settings are held by value, since the worker runs on after the command has
  // returned.
  fw::App app;
  fw::Window window;
  std::shared_ptr<const AttachmentContext> context;
  std::string key;
  std::uint64_t generation = 0;
  desktop_attachments::TransferSettings settings;
  desktop_attachments::Promise<StartedItem> started;
  desktop_attachments::MailboxReceiver<ReplySender> requests;
};

// After construction only the worker's own thread uses these members, so they need no lock; other
// threads reach it through the mailbox and the stop token.
class Worker {
 public:
  Worker(Job job, std::stop_token stop) : job_(std::move(job)), stop_(std::move(stop)) {}

  void run() {
    auto started = start();
    // Returning here destroys the promise unset when the Job goes, which settles the begin with
    // nothing.
    if (stop_.stop_requested()) return;  // the begin is answered as aborted
    const bool ok = started.ok();
    job_.started.set(std::move(started));
    if (ok) serve();
  }

 private:
  // Every wait of the worker ends when it is told to stop; afterwards it sends nothing.
  bool stopped() const { return stop_.stop_requested(); }

  // Run again and again because the context was captured at begin and may cease to hold while the
  // worker waits on the network.
  base::Status recheck() {
    return desktop_http::validate_attachment_context(job_.app, job_.window, *job_.context, stop_);
  }

  // Two requests in order: the view endpoint, which must answer with a redirect, then the object
  // itself. It returns once the object's head is accepted; the body stays unread in body_ for
  // serve().
  base::Result<DownloadStarted> start() {
    auto view = desktop_attachments::api_url(job_.context->api_origin, std::string(desktop_http::ATTACHMENT_VIEW_PATH));
    if (!view) return base::err(std::move(view).error());
    const std::string view_url = view->href() + "?" + base::serialize_form_urlencoded({{"key", job_.key}});
    client_ = desktop_attachments::http_client(job_.app);
    if (!client_) return base::err("DESKTOP_HTTP_UNAVAILABLE");

    // The same byte check as every other Cookie header the application sends: a stored
    // value with a line break would otherwise add a header of its own.
    if (!desktop_cookies::valid_cookie_header(job_.context->cookie_header)) return base::err("DESKTOP_COOKIE_INVALID");
    net::Request request = desktop_attachments::transfer_request("GET", view_url, job_.settings);
    request.headers = {{"Cookie", job_.context->cookie_header}, {"Origin", std::string(config::LOCAL_BUNDLE_ORIGIN)}};
    auto view_head = send(std::move(request));
    if (!view_head) return base::err(std::move(view_head).error());
    // Comes before the status is looked at, so a 401 for a context that no longer holds does not
    // reach reject_remote_auth.
    if (auto ok = recheck(); !ok) return base::err(std::move(ok).error());
    exchange_.reset();  // its body is never read

    base::Url target;
    if (view_head->status == 401 || view_head->status == 403) {
      desktop_http::reject_remote_auth(job_.app, job_.generation);
      return base::err("DESKTOP_REMOTE_AUTH_REJECTED");
    } else if (view_head->status == 302) {
      // Only 302 leads on. A 200 or a 307 ends as an authorization failure, like any other status
      // not handled here.
      auto t = redirect_target(*view_head, job_.key);
      if (!t) return base::err(std::move(t).error());
      target = std::move(*t);
    } else {
      return base::err("DESKTOP_ATTACHMENT_AUTHORIZATION_FAILED");
    }

    // Unlike the view request, this one is given no Cookie header here: the session belongs to the
    // service, not to the object storage it redirects to.
    net::Request object = desktop_attachments::transfer_request("GET", target.href(), job_.settings);
    object.receive_buffer_bytes = MAX_CHUNK_BYTES;  // one piece ahead at most
    auto head = send(std::move(object));
    if (!head) return base::err(std::move(head).error());
    // Keeps the exchange alive past start(), since next_chunk() goes on reading the body from it.
    body_ = std::move(exchange_);
    if (auto ok = recheck(); !ok) return base::err(std::move(ok).error());
    if (head->status < 200 || head->status > 299) return base::err("DESKTOP_ATTACHMENT_DOWNLOAD_FAILED");
    // Refuses an oversized object before any of its body is read. Without a declared length the
    // same limit is applied piece by piece in next_chunk().
    if (head->content_length && *head->content_length > MAX_TRANSFER_BYTES)
      return base::err("DESKTOP_ATTACHMENT_TOO_LARGE");
    DownloadStarted out;
    out.expected_size = head->content_length;
    auto type = head->header("content-type");
    out.content_type = type && is_header_text(*type) ? std::string(*type) : "application/octet-stream";
    expected_ = head->content_length;
    return out;
  }

  // Starts the request and waits for its head; the exchange is kept in exchange_.
  base::Result<net::ResponseHead> send(net::Request request) {
    auto started = client_->start(std::move(request));
    if (!started) return base::err("DESKTOP_NETWORK_FAILED");
    exchange_ = std::move(*started);
    // This wait gets no deadline, so the stop token is what lets an abort end it; that case is
    // told apart from a network failure below.
    auto head = exchange_->wait_head(net::no_deadline, stop_);
    if (!head) return base::err(desktop_attachments::cancelled(head.error()) ? ABORTED : "DESKTOP_NETWORK_FAILED");
    return std::move(*head);
  }

  // The reads one at a time, in the order they came; a read dropped unanswered (the worker
  // stopped) is answered as aborted by its command.
  void serve() {
    // Ends when the stop token fires, when every sender is gone, or after a final answer. An error
    // is final as well, so a failed read can't be retried on the same transfer.
    for (;;) {
      std::optional<ReplySender> reply;
      if (job_.requests.recv(reply, stop_) != fw::RecvStatus::value) return;
      ReplyItem answer = next_chunk();
      // A stop during next_chunk() discards its answer; `reply` is then destroyed unset and its
      // read hears aborted.
      if (stopped()) return;
      const bool final = !answer || answer->done;
      // Runs the read's continuation on this thread, which takes the transfer out of the registry
      // first if the answer is final.
      reply->set(std::move(answer));
      if (final) return;
    }
  }

  // Reads from the network only when buffer_ is empty, and hands out at most MAX_CHUNK_BYTES. The
  // end of the body is its own empty chunk with `done` set, so the last bytes always arrive in a
  // chunk that is not final.
  ReplyItem next_chunk() {
    if (auto ok = recheck(); !ok) return base::err(std::move(ok).error());
    if (buffer_.empty()) {
      auto piece = body_->read_body_chunk(MAX_CHUNK_BYTES, net::no_deadline, stop_);
      if (!piece) {
        // A body that ended before its declared length: the client says so as it ends.
        if (piece.error().code == net::ErrorCode::truncated) return base::err("DESKTOP_ATTACHMENT_SIZE_MISMATCH");
        return base::err(desktop_attachments::cancelled(piece.error()) ? ABORTED : "DESKTOP_ATTACHMENT_READ_FAILED");
      }
      if (!piece->has_value()) {
        // With 1000 bytes declared and 900 handed out, the end of the body is a mismatch rather
        // than a finished download.
        if (expected_ && *expected_ != handed_out_) return base::err("DESKTOP_ATTACHMENT_SIZE_MISMATCH");
        if (auto ok = recheck(); !ok) return base::err(std::move(ok).error());
        return DownloadChunk{{}, true};
      }
      // The buffer is empty here, so handed_out_ counts all bytes received before this piece. With
      // 900 handed out and 1000 declared, a piece of 200 makes 1100 and is refused whole.
      if (handed_out_ + (*piece)->size() > MAX_TRANSFER_BYTES) return base::err("DESKTOP_ATTACHMENT_TOO_LARGE");
      // A body running past its declared length is answered as soon as it does, before any
      // byte beyond that length reaches the page.
      if (expected_ && handed_out_ + (*piece)->size() > *expected_)
        return base::err("DESKTOP_ATTACHMENT_SIZE_MISMATCH");
      buffer_ = std::move(**piece);
    }
    // The read above may have waited long, so the context must hold once more before bytes go to
    // the page.
    if (auto ok = recheck(); !ok) return base::err(std::move(ok).error());
    DownloadChunk chunk;
    if (buffer_.size() <= MAX_CHUNK_BYTES) {
      chunk.bytes = std::move(buffer_);
      // A moved-from string has unspecified contents; clearing it makes the empty() test above
      // reliable on the next read.
      buffer_.clear();
    } else {
      // A piece two and a half times the limit leaves as three chunks, the last one half full.
      chunk.bytes = buffer_.substr(0, MAX_CHUNK_BYTES);
      buffer_.erase(0, MAX_CHUNK_BYTES);
    }
    handed_out_ += chunk.bytes.size();
    return chunk;
  }

  Job job_;
  std::stop_token stop_;
  std::shared_ptr<net::HttpClient> client_;
  // The latest request's exchange, set by send(). For the object it moves on to body_.
  std::shared_ptr<net::Exchange> exchange_;
  std::shared_ptr<net::Exchange> body_;
  // Empty when the server declared no length; then only MAX_TRANSFER_BYTES bounds the body.
  std::optional<std::uint64_t> expected_;
  std::string buffer_;
  std::uint64_t handed_out_ = 0;
};

// Null when the application holds no download state, so callers must test it.
DesktopDownloadState* state_of(const fw::App& app) { return app.try_state<DesktopDownloadState>(); }

}  // namespace

base::json::Json to_json(const DownloadStarted& started) {
  base::json::Json j = base::json::Json::object();
  j["contentType"] = started.content_type;
  j["expectedSize"] = started.expected_size ? base::json::Json(*started.expected_size) : base::json::Json(nullptr);
  return j;
}

// The bytes travel beside the JSON, whose null marks the place of the member named in {"bytes"}.
fw::RawAnswer chunk_answer(DownloadChunk chunk) {
  fw::RawAnswer a{chunk.done ? "{\"bytes\":null,\"done\":true}" : "{\"bytes\":null,\"done\":false}", {}};
  a.bytes.push_back(fw::AnswerBytes{{"bytes"}, std::move(chunk.bytes)});
  return a;
}

std::string encode_chunk(const DownloadChunk& chunk) {
  std::string out;
  // A byte takes at most three digits and a comma, hence four each; the 32 covers the text around
  // the array.
  out.reserve(chunk.bytes.size() * 4 + 32);
  out += "{\"bytes\":";
  base::json::append_bytes(out,
                           std::span(reinterpret_cast<const std::uint8_t*>(chunk.bytes.data()), chunk.bytes.size()));
  out += chunk.done ? ",\"done\":true}" : ",\"done\":false}";
  return out;
}

void DesktopDownloadState::revoke() { registry.revoke(true); }

// Each check that fails answers `done` at once on the calling thread, before a worker exists. The
// key is checked against the owner from the context, not against anything the page says about
// itself.
void desktop_attachment_begin(fw::App& app, fw::Window& window, std::uint64_t generation,
                              const std::string& download_id, const std::string& storage_key,
                              std::function<void(StartedItem)> done) {
  auto context = desktop_http::attachment_context(app, window, generation);
  if (!context) return done(base::err(std::move(context).error()));
  if (auto key = validate_key(storage_key, context->owner_id); !key) return done(base::err(std::move(key).error()));
  if (!desktop_attachments::valid_transfer_id(download_id)) return done(base::err(ID_INVALID));
  auto* state = state_of(app);
  if (!state) return done(base::err(desktop_attachments::STATE_UNAVAILABLE));
  // Taken once, so a later configure() does not change a transfer already begun.
  const auto settings = state->settings();

  auto [started_tx, started_rx] = desktop_attachments::make_promise<StartedItem>();
  auto [requests_tx, requests_rx] = desktop_attachments::make_mailbox<ReplySender>();
  // Job can't be copied, because its promise and receiver can't. Sharing it keeps the lambda
  // copyable, and if that lambda is dropped without running, the promise inside still settles.
  auto job =
      std::make_shared<Job>(Job{app, window, std::make_shared<const AttachmentContext>(std::move(*context)),
                                storage_key, generation, settings, std::move(started_tx), std::move(requests_rx)});
  // The registry gets the future and the sender, the worker the promise and the receiver. The
  // worker lambda moves the Job out, so it can run only once.
  state->registry.begin(
      download_id, window.label(), generation, CODES, settings.clock->steady_now(), std::move(started_rx),
      [&requests = requests_tx](Pending& p) { p.requests = std::move(requests); },
      [job](std::stop_token stop) { Worker(std::move(*job), std::move(stop)).run(); }, std::move(done));
}

base::Result<DownloadStarted> desktop_attachment_begin(fw::App& app, fw::Window& window, std::uint64_t generation,
                                                       const std::string& download_id, const std::string& storage_key) {
  return desktop_attachments::wait_for<StartedItem>(
      [&](std::function<void(StartedItem)> done) {
        desktop_attachment_begin(app, window, generation, download_id, storage_key, std::move(done));
      },
      ABORTED);
}

// Queues one read for the worker. Several may wait at once: the mailbox holds one and parks the
// rest in order.
void desktop_attachment_read(fw::App& app, fw::Window& window, std::uint64_t generation, const std::string& download_id,
                             std::function<void(ReplyItem)> done) {
  if (auto context = desktop_http::attachment_context(app, window, generation); !context)
    return done(base::err(std::move(context).error()));
  auto* state = state_of(app);
  if (!state) return done(base::err(desktop_attachments::STATE_UNAVAILABLE));
  // The sender is copied out so that the send happens after with_owned() has returned. The serial
  // is kept with the id, so that the final answer names this very transfer.
  desktop_attachments::MailboxSender<ReplySender> requests;
  std::uint64_t serial = 0;
  auto found = state->registry.with_owned(download_id, window.label(), generation, CODES, NOT_FOUND,
                                          [&](Pending& p) -> base::Status {
                                            requests = p.requests;
                                            serial = p.serial;
                                            return {};
                                          });
  if (!found) return done(base::err(std::move(found).error()));
  // Counted before the promise exists, since its continuation takes the count back down exactly
  // once, whether the read is answered, refused or dropped.
  ++state->reads_waiting_;
  // Settled by the worker, on its thread: the final answer removes the transfer before the
  // page hears it.
  auto reply = desktop_attachments::promise_for<ReplyItem>(
      [app, download_id, serial, done = std::move(done)](std::optional<ReplyItem> answer) {
        // Looked up afresh through the captured app, because this runs later and on another thread
        // than the command.
        auto* state = state_of(app);
        if (state) --state->reads_waiting_;
        if (!answer) return done(base::err(ABORTED));
        if (state && (!*answer || (*answer)->done)) state->registry.take(download_id, serial);
        done(std::move(*answer));
      });
  // A refused request is dropped and so answered as aborted; a parked one waits its turn.
  (void)requests.send(std::move(reply));
}

base::Result<DownloadChunk> desktop_attachment_read(fw::App& app, fw::Window& window, std::uint64_t generation,
                                                    const std::string& download_id) {
  return desktop_attachments::wait_for<ReplyItem>(
      [&](std::function<void(ReplyItem)> done) {
        desktop_attachment_read(app, window, generation, download_id, std::move(done));
      },
      ABORTED);
}

// Checks the qualification rather than the full attachment context, whose cookie read waits for
// the main thread, where this command runs.
base::Status desktop_attachment_cancel(fw::App& app, fw::Window& window, std::uint64_t generation,
                                       const std::string& download_id) {
  if (auto q = desktop_http::qualification(app, window, generation); !q) return base::err(std::move(q).error());
  auto* state = state_of(app);
  if (!state) return base::err(desktop_attachments::STATE_UNAVAILABLE);
  return state->registry.cancel(download_id, window.label(), generation, CODES, state->settings().clock->steady_now());
}

}  // namespace desktop_attachment_download

/*
 * Uploads an attachment from a page to the object store in chunks. Begin registers the transfer
 * and starts a Worker on its own thread, which asks the API for a presigned URL, streams a PUT and
 * has the API confirm it. Write and finish do not touch the PUT themselves: they check the
 * registry entry under its lock, then pass chunks or an empty end marker through a mailbox, and
 * finish takes over the worker's result. The session context is checked again between these steps,
 * because it can end while one of them waits.
 */
#include "attachments/upload.h"

#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "attachments/storage_rules.h"
#include "attachments/transfer_net.h"
#include "bridge/cookies.h"
#include "bridge/attachment_context.h"
#include "bridge/qualification.h"
#include "config/origins.h"

namespace desktop_attachment_upload {

namespace {

using desktop_http::AttachmentContext;

// The third code equals ABORTED, so a page sees the same code whether the registry or the worker
// reports the end of the transfer.
constexpr desktop_attachments::KindCodes CODES{"DESKTOP_UPLOAD_BUSY", "DESKTOP_UPLOAD_OWNER_MISMATCH",
                                               "DESKTOP_UPLOAD_ABORTED"};
constexpr const char* ABORTED = "DESKTOP_UPLOAD_ABORTED";
constexpr const char* NOT_FOUND = "DESKTOP_UPLOAD_NOT_FOUND";
constexpr const char* FINISHED = "DESKTOP_UPLOAD_FINISHED";
constexpr const char* INCOMPLETE = "DESKTOP_UPLOAD_INCOMPLETE";
constexpr const char* UPLOAD_FAILED = "DESKTOP_UPLOAD_FAILED";
constexpr const char* RESPONSE_INVALID = "DESKTOP_UPLOAD_RESPONSE_INVALID";
// A second write (or a finish) while a write of the same upload is still on its way: its
// bytes could otherwise overtake the first one's.
constexpr const char* WRITE_BUSY = "DESKTOP_UPLOAD_WRITE_BUSY";
// The object was stored but the service did not register it: not a success.
constexpr const char* CONFIRM_FAILED = "DESKTOP_UPLOAD_CONFIRM_FAILED";
constexpr const char* CONFIRM_LINE = "[desktop-upload] confirmation failed; reservation reconciliation required\n";

// What the worker takes along to its thread, so that it does not depend on the begin call that
// made it. `context` is the session as it was at begin, and every recheck is made against it.
// `started` answers begin and `result` answers finish.
struct Job {
  fw::App app;
  fw::Window window;
  std::shared_ptr<const AttachmentContext> context;
  UploadMetadata metadata;
  std::uint64_t generation = 0;
  desktop_attachments::TransferSettings settings;
  desktop_attachments::Promise<base::Status> started;
  desktop_attachments::MailboxReceiver<ChunkItem> chunks;
  desktop_attachments::Promise<ResultItem> result;
};

// Carries one upload from the grant to the confirmation. It runs on a single thread except for the
// head watcher in send_object, so its members need no lock.
class Worker {
 public:
  Worker(Job job, std::stop_token stop) : job_(std::move(job)), stop_(std::move(stop)) {}

  void run() {
    ResultItem result = work();
    // Both promises go away with the job, and a begin or finish that still waits for one answers
    // the aborted code.
    if (stop_.stop_requested()) return;  // aborted: nothing more is sent
    job_.chunks.close();                 // a write that waits for room fails now
    // Begin hears a failure that came before it was answered; after that, finish does.
    if (!result) job_.started.set(base::err(std::string(result.error())));
    job_.result.set(std::move(result));
  }

 private:
  // Asks whether the context taken at begin still holds. It is called before a request and again
  // after a wait, so that an answer is not used for a session that ended meanwhile. The check can
  // wait too, hence the stop token.
  base::Status recheck() {
    return desktop_http::validate_attachment_context(job_.app, job_.window, *job_.context, stop_);
  }

  // Goes through grant, PUT and confirmation in that order, and the first error becomes the
  // result. On success the result is the storage key, which finish hands to the page.
  ResultItem work() {
    client_ = desktop_attachments::http_client(job_.app);
    if (!client_) return base::err("DESKTOP_HTTP_UNAVAILABLE");
    const UploadMetadata& m = job_.metadata;
    Json input = Json::object();
    input["thingId"] = m.thing_id;
    input["attachmentId"] = m.attachment_id;
    input["fileName"] = m.file_name;
    input["contentType"] = m.content_type;
    input["size"] = m.size;
    auto granted = rpc("attachments.createUploadUrl", input);
    if (!granted) return base::err(std::move(granted).error());
    // The object test comes first because a key can be looked up in an object only; the look-up of
    // `uploadUrl` below relies on it as well.
    const Json* key = granted->is_object() && granted->contains("key") ? &(*granted)["key"] : nullptr;
    if (!key || !key->is_string()) return base::err(RESPONSE_INVALID);
    const std::string storage_key = key->get<std::string>();
    if (auto ok = desktop_attachment_download::validate_key(storage_key, job_.context->owner_id); !ok)
      return base::err(std::move(ok).error());
    const Json* url = granted->contains("uploadUrl") ? &(*granted)["uploadUrl"] : nullptr;
    if (!url || !url->is_string()) return base::err(RESPONSE_INVALID);
    auto target = desktop_attachment_download::trusted_cos_redirect(url->get_ref<const std::string&>(), storage_key);
    if (!target) return base::err(std::move(target).error());
    if (auto ok = recheck(); !ok) return base::err(std::move(ok).error());
    if (stop_.stop_requested()) return base::err(ABORTED);
    // Begin is answered once the upload is authorised and before the PUT starts. Waiting for the
    // PUT would hang with a page that writes its first chunk only after begin has answered.
    job_.started.set(base::Status{});

    // Sends to the URL as the parser normalised it, which is the form the redirect rule examined,
    // not to the text of the answer.
    if (auto put = send_object(target->href()); !put) return base::err(std::move(put).error());
    if (auto ok = recheck(); !ok) return base::err(std::move(ok).error());
    // Comes after the recheck, so a session that ended reports its own error even when the store
    // refused the PUT.
    if (put_status_ < 200 || put_status_ > 299) return base::err(UPLOAD_FAILED);

    Json confirm = Json::object();
    confirm["thingId"] = m.thing_id;
    confirm["attachmentId"] = m.attachment_id;
    const bool confirmed = rpc("attachments.confirmUpload", confirm).ok();
    // Logged before the recheck, whose early return would otherwise hide that an object is stored
    // but not confirmed. An abort is left out, since it ends the confirmation on purpose.
    if (!confirmed && !stop_.stop_requested()) std::cerr << CONFIRM_LINE << std::flush;
    if (auto ok = recheck(); !ok) return base::err(std::move(ok).error());
    // Whatever code the confirmation failed with, the page gets this one, unless the recheck above
    // reported the session first.
    if (!confirmed) return base::err(CONFIRM_FAILED);
    return storage_key;
  }

  // Makes one POST with the input wrapped as {"json": input} and lets classify_rpc_response turn
  // the status and body into a value or an error. The context is checked before the request, after
  // the head and after the body, since each wait has no deadline of its own and the session may
  // end during it.
  base::Result<Json> rpc(const std::string& procedure, const Json& input) {
    auto url = desktop_attachments::api_url(job_.context->api_origin, "/api/trpc/" + procedure);
    if (!url) return base::err(std::move(url).error());
    if (auto ok = recheck(); !ok) return base::err(std::move(ok).error());
    // The same byte check as every other Cookie header the application sends: a stored
    // value with a line break would otherwise add a header of its own.
    if (!desktop_cookies::valid_cookie_header(job_.context->cookie_header)) return base::err("DESKTOP_COOKIE_INVALID");
    net::Request request = desktop_attachments::transfer_request("POST", url->href(), job_.settings);
    request.headers = {{"cookie", job_.context->cookie_header},
                       {"origin", std::string(config::LOCAL_BUNDLE_ORIGIN)},
                       {"content-type", "application/json"}};
    Json envelope = Json::object();
    envelope["json"] = input;
    request.body = base::json::compact(envelope);
    request.max_response_bytes = MAX_RPC_RESPONSE_BYTES;
    auto exchange = client_->start(std::move(request));
    if (!exchange) return base::err("DESKTOP_NETWORK_FAILED");
    auto head = (*exchange)->wait_head(net::no_deadline, stop_);
    if (!head) return base::err(desktop_attachments::cancelled(head.error()) ? ABORTED : "DESKTOP_NETWORK_FAILED");
    if (auto ok = recheck(); !ok) return base::err(std::move(ok).error());
    // Settled from the head alone, without reading the body. The classification below can find the
    // same rejection in the body, which is why it is reported in two places.
    if (head->status == 401) {
      desktop_http::reject_remote_auth(job_.app, job_.generation);
      return base::err("DESKTOP_REMOTE_AUTH_REJECTED");
    }
    // Redirects are not followed, so a 3xx arrives here as an answer, and the cookie is not
    // carried on to another address.
    if (head->status >= 300 && head->status <= 399) return base::err("DESKTOP_UPLOAD_AUTHORIZATION_FAILED");
    // Starts as an error, so text that does not parse is left as RESPONSE_INVALID. Apart from an
    // abort, a failed read does not return at once but is classified together with the status.
    base::Result<Json> body = base::err(RESPONSE_INVALID);
    auto text = (*exchange)->read_all_body(MAX_RPC_RESPONSE_BYTES, net::no_deadline, stop_);
    if (!text) {
      if (desktop_attachments::cancelled(text.error())) return base::err(ABORTED);
      body = base::err(text.error().code == net::ErrorCode::too_large ? RESPONSE_INVALID : "DESKTOP_NETWORK_FAILED");
    } else if (auto parsed = base::json::parse(*text)) {
      body = std::move(*parsed);
    }
    if (auto ok = recheck(); !ok) return base::err(std::move(ok).error());
    auto out = classify_rpc_response(head->status, body);
    if (!out && out.error() == "DESKTOP_REMOTE_AUTH_REJECTED")
      desktop_http::reject_remote_auth(job_.app, job_.generation);
    return out;
  }

  // The PUT, its body fed from the chunk channel as the page writes. The head is watched on
  // a thread of its own, so that an answer or a broken connection in the middle of the body
  // ends the wait for the page's next chunk.
  base::Status send_object(const std::string& url) {
    // No cookie is sent to the store: the signature in the URL is what authorises this request.
    net::Request request = desktop_attachments::transfer_request("PUT", url, job_.settings);
    request.headers = {{"content-type", job_.metadata.content_type}};
    if (job_.metadata.size == 0) return send_empty_object(std::move(request));
    request.body = net::StreamedBody{job_.metadata.size};
    auto started = client_->start(std::move(request));
    if (!started) return base::err(UPLOAD_FAILED);
    std::shared_ptr<net::Exchange> exchange = std::move(*started);

    // Raised for two reasons: the worker was told to stop, or the watcher's wait for the head
    // ended. It has to be a source of its own, because `stop_` is a token that can be observed but
    // not raised here.
    std::stop_source body_stop;
    std::stop_callback abort_body(stop_, [&] { body_stop.request_stop(); });
    auto head = std::make_shared<std::optional<net::Result<net::ResponseHead>>>();
    auto head_lock = std::make_shared<std::mutex>();
    std::jthread watcher([exchange, head, head_lock, body_stop](std::stop_token quit) mutable {
      auto h = exchange->wait_head(net::no_deadline, quit);
      {
        std::lock_guard lock(*head_lock);
        *head = std::move(h);
      }
      // Raised for an answer as well as for an error. A 403 in the middle of the body, for
      // example, wakes stream_body from its wait for the next chunk. In an ordinary upload the
      // body has already been finished by then, so there is nothing left to interrupt.
      body_stop.request_stop();
    });
    // Passes an abort on to the watcher, whose wait has no deadline. Declared after the watcher,
    // so it is destroyed first and cannot reach a thread object that is gone.
    std::stop_callback abort_watch(stop_, [&] { watcher.request_stop(); });

    const bool body_done = stream_body(*exchange, body_stop.get_token());
    job_.chunks.close();  // the stream is gone: later writes answer ABORTED
    if (stop_.stop_requested()) return base::err(ABORTED);
    // Comes before the join: after a broken-off body the watcher may still be waiting for a head.
    if (!body_done) exchange->abort();
    watcher.join();
    if (stop_.stop_requested()) return base::err(ABORTED);
    std::lock_guard lock(*head_lock);
    // The head counts only with a complete body. An early 200, received while chunks were still
    // due, is a failed upload.
    if (!body_done || !*head || !**head) return base::err(UPLOAD_FAILED);
    put_status_ = (**head)->status;
    return {};
  }

  // An empty body has nothing to hold back, so the store could answer before the end marker
  // passed its check: the PUT starts only after that.
  base::Status send_empty_object(net::Request request) {
    // Waits for finish, because with a declared size of 0 the end marker is the only item that
    // fits. A chunk, or a channel that closed without a marker, fails the upload before any
    // request is made.
    std::optional<ChunkItem> item;
    const auto got = job_.chunks.recv(item, stop_);
    if (got == fw::RecvStatus::stopped) return base::err(ABORTED);
    job_.chunks.close();
    if (!recheck().ok() || got != fw::RecvStatus::value || *item) return base::err(UPLOAD_FAILED);
    request.body = std::string();
    auto started = client_->start(std::move(request));
    if (!started) return base::err(UPLOAD_FAILED);
    auto head = (*started)->wait_head(net::no_deadline, stop_);
    if (stop_.stop_requested()) return base::err(ABORTED);
    if (!head) return base::err(UPLOAD_FAILED);
    put_status_ = head->status;
    return {};
  }

  // The upload body stream: every item, the end marker included, passes the session check
  // first; exactly the declared size must go out. False when the body did not end cleanly.
  bool stream_body(net::Exchange& exchange, std::stop_token body_stop) {
    // Counted apart from the registry's `received`, as a second check on what really goes out.
    // With a declared size of 10, chunks of 6 and 4 and then the marker finish the body. A marker
    // after the 6 is INCOMPLETE, and so is a chunk of 5 after the 6, since 11 exceeds 10; that
    // chunk is not sent.
    std::uint64_t sent = 0;
    for (;;) {
      std::optional<ChunkItem> item;
      const auto got = job_.chunks.recv(item, body_stop);
      if (got == fw::RecvStatus::stopped) return false;  // aborted, or the PUT ended first
      std::string failure;
      if (auto ok = recheck(); !ok) {
        failure = ok.error();
      } else if (got == fw::RecvStatus::closed || !*item) {
        // `item` is filled only when a value came, so the closed case is tested before it is read.
        // A channel that closed without a marker is not an ending, even when all the bytes were
        // sent.
        if (got == fw::RecvStatus::value && sent == job_.metadata.size) return exchange.finish_body().ok();
        failure = INCOMPLETE;
      } else if (sent + (*item)->size() > job_.metadata.size) {
        failure = INCOMPLETE;
      } else {
        const auto& bytes = **item;
        sent += bytes.size();
        // The next item is received only after this returns, so a slow connection leaves the
        // page's chunks waiting in the mailbox instead of piling up here.
        auto written = exchange.write_body_chunk(
            std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), net::no_deadline, body_stop);
        if (!written) return false;
        continue;
      }
      // Ends the body with an error instead of its regular end, so a short body does not pass for
      // a whole one.
      exchange.fail_body(failure);
      return false;
    }
  }

  Job job_;
  std::stop_token stop_;
  std::shared_ptr<net::HttpClient> client_;
  // Stays 0 until a PUT was answered. work() reads it only after send_object succeeded.
  int put_status_ = 0;
};

DesktopUploadState* state_of(const fw::App& app) { return app.try_state<DesktopUploadState>(); }

// Clears the write-in-flight mark of the entry with `serial`, if it is still registered.
void end_write(DesktopUploadState& state, const std::string& id, std::uint64_t serial) {
  auto guard = state.registry.pending.lock();
  if (!guard) return;
  auto it = (*guard)->entries.find(id);
  // By now the upload may have been cancelled and another begun under the same id. The serial
  // keeps that one's own mark in place.
  if (it != (*guard)->entries.end() && it->second.serial == serial) it->second.writing = false;
}

// The caller's context, after `step` ran on the caller's upload under `id` with the registry
// locked; otherwise the first error of the context, the state, the look-up or `step`.
base::Result<AttachmentContext> with_owned_upload(fw::App& app, fw::Window& window, std::uint64_t generation,
                                                  const std::string& id,
                                                  const std::function<base::Status(Pending&)>& step) {
  // Fetched before the registry is locked, so a wait for the context does not hold up other
  // transfers. `step` runs under the lock and should do no more than check and change the entry.
  auto context = desktop_http::attachment_context(app, window, generation);
  if (!context) return base::err(std::move(context).error());
  auto* state = state_of(app);
  if (!state) return base::err(desktop_attachments::STATE_UNAVAILABLE);
  if (auto ok = state->registry.with_owned(id, window.label(), generation, CODES, NOT_FOUND, step); !ok)
    return base::err(std::move(ok).error());
  return context;
}

}  // namespace

// With false, the tombstones are cleared even when the pending lock is poisoned.
void DesktopUploadState::revoke() { registry.revoke(false); }

// A failed check calls `done` on the calling thread, before this returns. Once the worker has
// started, `done` is called from the worker's thread.
void desktop_attachment_upload_begin(fw::App& app, fw::Window& window, std::uint64_t generation,
                                     const std::string& upload_id, const UploadMetadata& metadata,
                                     std::function<void(base::Status)> done) {
  if (auto ok = validate_metadata(metadata); !ok) return done(std::move(ok));
  if (!desktop_attachments::valid_transfer_id(upload_id)) return done(base::err("DESKTOP_UPLOAD_ID_INVALID"));
  auto context = desktop_http::attachment_context(app, window, generation);
  if (!context) return done(base::err(std::move(context).error()));
  auto* state = state_of(app);
  if (!state) return done(base::err(desktop_attachments::STATE_UNAVAILABLE));
  const auto settings = state->settings();

  // Three channels join the page's calls and the worker: `started` for begin, `chunks` for the
  // writes and `result` for finish. The worker gets the sending ends of the two promises and the
  // receiving end of the mailbox; the registry entry keeps the other end of the mailbox and of
  // `result`.
  auto [started_tx, started_rx] = desktop_attachments::make_promise<base::Status>();
  auto [chunks_tx, chunks_rx] = desktop_attachments::make_mailbox<ChunkItem>();
  auto [result_tx, result_rx] = desktop_attachments::make_promise<ResultItem>();
  // Held by a shared pointer so that the lambda below can be copied. The lambda moves the job out,
  // so it can run only once.
  auto job = std::make_shared<Job>(Job{app, window, std::make_shared<const AttachmentContext>(std::move(*context)),
                                       metadata, generation, settings, std::move(started_tx), std::move(chunks_rx),
                                       std::move(result_tx)});
  // The fill lambda may refer to locals because the registry calls it before begin() returns. It
  // runs only when the transfer is admitted, so a refused begin registers nothing and starts no
  // worker.
  state->registry.begin(
      upload_id, window.label(), generation, CODES, settings.clock->steady_now(), std::move(started_rx),
      [&chunks = chunks_tx, &result = result_rx, &metadata](Pending& p) {
        p.chunks = std::move(chunks);
        p.size = metadata.size;
        p.result = std::move(result);
      },
      [job](std::stop_token stop) { Worker(std::move(*job), std::move(stop)).run(); }, std::move(done));
}

// Reserves the range under the registry lock, hands the bytes over without the lock, then clears
// the mark and checks the context again. Success means the chunk is in the mailbox, not that the
// store has it.
void desktop_attachment_upload_write(fw::App& app, fw::Window& window, std::uint64_t generation,
                                     const std::string& upload_id, std::uint64_t offset,
                                     std::vector<std::uint8_t> bytes, std::function<void(base::Status)> done) {
  desktop_attachments::MailboxSender<ChunkItem> chunks;
  std::uint64_t serial = 0;
  auto context = with_owned_upload(app, window, generation, upload_id, [&](Pending& p) -> base::Status {
    // Finish moves the result out of the entry, so an empty `result` marks an upload that takes no
    // more bytes.
    if (!p.result) return base::err(FINISHED);
    if (p.writing) return base::err(WRITE_BUSY);
    if (auto ok = validate_chunk(p.size, p.received, offset, bytes); !ok) return ok;
    // Not taken back when the send fails: the channel is then closed and this upload can accept no
    // further chunk.
    p.received += bytes.size();
    p.writing = true;
    // The sender is copied out so that the send, which may have to wait for room, happens outside
    // the lock. The serial identifies this same entry afterwards.
    chunks = p.chunks;
    serial = p.serial;
    return {};
  });
  if (!context) return done(base::err(std::move(context).error()));
  // Once the chunk is in the channel (or the channel is gone): the write mark goes, and the
  // context is checked again.
  auto sent = [app, window, upload_id, serial, context = std::make_shared<const AttachmentContext>(std::move(*context)),
               done = std::move(done)](bool in) {
    if (auto* state = state_of(app)) end_write(*state, upload_id, serial);
    if (!in) return done(base::err(ABORTED));
    done(desktop_http::validate_attachment_context(app, window, *context));
  };
  // A value in `now` means the send was settled at once and is handled below. Without one, the
  // callback reports later.
  auto now = chunks.send(ChunkItem(std::move(bytes)), [app, sent](bool in) {
    // Told on the worker's thread, which must not wait for the main thread's cookie read.
    app.tasks().spawn([sent, in] { sent(in); });
  });
  chunks = {};
  if (now) sent(*now);
}

// Sends the end marker and answers with the worker's outcome. An upload of size 0 may be finished
// without a write, since 0 bytes received already equal its size.
void desktop_attachment_upload_finish(fw::App& app, fw::Window& window, std::uint64_t generation,
                                      const std::string& upload_id, std::function<void(base::Result<Json>)> done) {
  desktop_attachments::MailboxSender<ChunkItem> chunks;
  desktop_attachments::Future<ResultItem> result;
  std::uint64_t serial = 0;
  auto context = with_owned_upload(app, window, generation, upload_id, [&](Pending& p) -> base::Status {
    if (p.writing) return base::err(WRITE_BUSY);
    if (p.received != p.size) return base::err(INCOMPLETE);
    if (!p.result) return base::err(FINISHED);
    chunks = p.chunks;
    result = std::move(*p.result);
    // A second finish now answers FINISHED. The entry stays registered until the outcome comes, so
    // it still counts towards the limit and a cancel can still reach the worker.
    p.result.reset();
    serial = p.serial;
    return {};
  });
  if (!context) return done(base::err(std::move(context).error()));
  (void)chunks.send(ChunkItem());  // refused: the stream is gone, and the worker's result says how it ended
  chunks = {};
  result.then([app, window, upload_id, serial, context = std::make_shared<const AttachmentContext>(std::move(*context)),
               done = std::move(done)](std::optional<ResultItem> outcome) {
    // The worker ended without a result, as it does after a cancel or a revocation.
    if (!outcome) return done(base::err(ABORTED));
    // The worker's thread settles it; the re-check waits for the main thread, so on the pool.
    app.tasks().spawn([app, window, upload_id, serial, context, done, outcome = std::move(*outcome)] {
      // Removed whatever the outcome and before `done`, so a page that begins its next upload in
      // reply finds the place free. The serial spares a newer upload under the same id.
      if (auto* state = state_of(app)) state->registry.take(upload_id, serial);
      // Takes precedence over the worker's outcome: a session that ended meanwhile is not given
      // the storage key.
      if (auto ok = desktop_http::validate_attachment_context(app, window, *context); !ok)
        return done(base::err(std::move(ok).error()));
      if (!outcome) return done(base::err(std::string(outcome.error())));
      done(Json(*outcome));
    });
  });
}

// Waits for the callback form and returns its answer. The context checks behind it can need the
// main thread, so waiting on that thread could hold them up; the same goes for the write and
// finish below.
base::Status desktop_attachment_upload_begin(fw::App& app, fw::Window& window, std::uint64_t generation,
                                             const std::string& upload_id, const UploadMetadata& metadata) {
  return desktop_attachments::wait_for<base::Status>(
      [&](std::function<void(base::Status)> done) {
        desktop_attachment_upload_begin(app, window, generation, upload_id, metadata, std::move(done));
      },
      ABORTED);
}

base::Status desktop_attachment_upload_write(fw::App& app, fw::Window& window, std::uint64_t generation,
                                             const std::string& upload_id, std::uint64_t offset,
                                             std::vector<std::uint8_t> bytes) {
  return desktop_attachments::wait_for<base::Status>(
      [&](std::function<void(base::Status)> done) {
        desktop_attachment_upload_write(app, window, generation, upload_id, offset, std::move(bytes), std::move(done));
      },
      ABORTED);
}

base::Result<Json> desktop_attachment_upload_finish(fw::App& app, fw::Window& window, std::uint64_t generation,
                                                    const std::string& upload_id) {
  return desktop_attachments::wait_for<base::Result<Json>>(
      [&](std::function<void(base::Result<Json>)> done) {
        desktop_attachment_upload_finish(app, window, generation, upload_id, std::move(done));
      },
      ABORTED);
}

base::Status desktop_attachment_upload_cancel(fw::App& app, fw::Window& window, std::uint64_t generation,
                                              const std::string& upload_id) {
  // Only the window and its generation are checked, not the whole attachment context, because a
  // cancel sends no request and needs no cookie.
  if (auto q = desktop_http::qualification(app, window, generation); !q) return base::err(std::move(q).error());
  if (!desktop_attachments::valid_transfer_id(upload_id)) return base::err("DESKTOP_UPLOAD_ID_INVALID");
  auto* state = state_of(app);
  if (!state) return base::err(desktop_attachments::STATE_UNAVAILABLE);
  // An id that is not live is no error: the registry remembers the cancel, and a begin of that id
  // that arrives later from the same owner answers the aborted code. The time comes from the same
  // clock as in begin, so ages can be compared.
  return state->registry.cancel(upload_id, window.label(), generation, CODES, state->settings().clock->steady_now());
}

}  // namespace desktop_attachment_upload

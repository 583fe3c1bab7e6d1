// The bridge's test application (headless, the HTTPS test service answering for the
// production origin and the object store), signed in and verified, with the attachment
// service's endpoints installed and the transfers' commands run off the main thread while
// the main loop is pumped.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "attachment_service.h"
#include "attachments/download.h"
#include "attachments/states.h"
#include "bridge/fixture.h"

namespace attachments_test {

using namespace bridge_test;
using test_support::AttachmentService;
using test_support::Response;

// A command running on a thread of its own; wait() pumps the main loop until it answers.
template <class T>
class Running {
 public:
  // The slot is shared rather than a member, and the thread captures the slot instead of `this`. A
  // Running can therefore be moved while its command is still at work without leaving the thread a
  // dangling pointer.
  Running(BridgeApp& app, std::function<T()> work) : app_(app), slot_(std::make_shared<Slot>()) {
    thread_ = std::thread([slot = slot_, work = std::move(work)] {
      // The command runs before the lock is taken. If it ran under the lock, answered() would
      // block the main loop that the command may be waiting on.
      T v = work();
      std::lock_guard lock(slot->mu);
      slot->value = std::move(v);
    });
  }
  // Destroying a joinable std::thread ends the program, so a command nobody waited for is waited
  // for here and its value dropped. After wait(), or in a moved-from object, the thread is not
  // joinable and nothing happens.
  ~Running() {
    if (thread_.joinable()) (void)wait();
  }
  Running(Running&&) = default;
  bool answered() const {
    std::lock_guard lock(slot_->mu);
    return slot_->value.has_value();
  }
  // Call this once at most, from the thread that pumps the main loop: it joins the thread and
  // moves the value out, so a second call would fail at the join.
  T wait(std::chrono::milliseconds limit = 30s) {
    bool done = app_.pump_until([&] { return answered(); }, limit);
    EXPECT_TRUE(done) << "the command did not answer";
    if (!done) std::abort();  // a thread still running the command cannot be left behind
    thread_.join();
    std::lock_guard lock(slot_->mu);
    return std::move(*slot_->value);
  }

 private:
  struct Slot {
    std::mutex mu;
    std::optional<T> value;
  };
  BridgeApp& app_;
  std::shared_ptr<Slot> slot_;
  std::thread thread_;
};

// Success gets a text of its own, so a test that expects a failure code prints "<ok>" on a
// mismatch instead of asking a successful status for its error.
inline std::string code_of(const base::Status& s) { return s.ok() ? "<ok>" : s.error(); }
template <class T>
std::string code_of(const base::Result<T>& r) {
  return r.ok() ? "<ok>" : r.error();
}

class TransferApp : public BridgeApp {
 public:
  // The base class is built first, so `server` exists when the service is attached to it. The
  // generation that qualify() returns is kept because the commands below pass it along.
  TransferApp() : service(server) {
    session_cookie("s1");
    generation = qualify();
    verify();
  }
  // This body runs before `service` and the base class are destroyed, so the three transfer states
  // are revoked while the application and its endpoints still exist.
  ~TransferApp() {
    downloads().revoke();
    uploads().revoke();
    app.state<desktop_local_attachment::DesktopLocalAttachmentState>().revoke();
  }

  desktop_attachment_download::DesktopDownloadState& downloads() {
    return app.state<desktop_attachment_download::DesktopDownloadState>();
  }
  desktop_attachment_upload::DesktopUploadState& uploads() {
    return app.state<desktop_attachment_upload::DesktopUploadState>();
  }

  // T cannot be deduced from a lambda, so callers name it, as in start<base::Status>(...). The
  // work must be copyable, because std::function holds it.
  template <class T>
  Running<T> start(std::function<T()> work) {
    return Running<T>(*this, std::move(work));
  }
  template <class T>
  T run(std::function<T()> work) {
    return start<T>(std::move(work)).wait();
  }

  // ---- downloads
  base::Result<desktop_attachment_download::DownloadStarted> begin_download(const std::string& id,
                                                                            const std::string& key,
                                                                            fw::Window* from = nullptr) {
    return start_download(id, key, from).wait();
  }
  Running<base::Result<desktop_attachment_download::DownloadStarted>> start_download(const std::string& id,
                                                                                     const std::string& key,
                                                                                     fw::Window* from = nullptr) {
    // The window and the generation are copied on the calling thread before the command starts. A
    // test that changes `generation` afterwards affects later calls, not the one in flight. A null
    // `from` means the main window.
    fw::Window w = from ? *from : main;
    std::uint64_t g = generation;
    // The lambda uses `this`, so the returned Running must not outlive the fixture. A local
    // declared after the TransferApp is destroyed first, which keeps that order.
    return start<base::Result<desktop_attachment_download::DownloadStarted>>([this, w, g, id, key]() mutable {
      return desktop_attachment_download::desktop_attachment_begin(app, w, g, id, key);
    });
  }
  Running<base::Result<desktop_attachment_download::DownloadChunk>> start_read(const std::string& id,
                                                                               fw::Window* from = nullptr) {
    fw::Window w = from ? *from : main;
    std::uint64_t g = generation;
    return start<base::Result<desktop_attachment_download::DownloadChunk>>(
        [this, w, g, id]() mutable { return desktop_attachment_download::desktop_attachment_read(app, w, g, id); });
  }
  base::Result<desktop_attachment_download::DownloadChunk> read(const std::string& id, fw::Window* from = nullptr) {
    return start_read(id, from).wait();
  }
  // Reads until done or a failure: the bytes, and the failure's code or "".
  std::pair<std::string, std::string> read_all(const std::string& id) {
    std::string bytes;
    for (;;) {
      // Each pass is a complete command on a new thread, sent from the main window. On a failure,
      // the bytes gathered so far are returned beside the code.
      auto chunk = read(id);
      if (!chunk) return {bytes, chunk.error()};
      // The bytes are added before `done` is looked at, because the last chunk may carry data as
      // well.
      bytes += chunk->bytes;
      if (chunk->done) return {bytes, ""};
    }
  }
  base::Status cancel_download(const std::string& id, fw::Window* from = nullptr) {
    // Cancelling runs directly on the caller's thread, without start() or any pumping, and uses
    // the generation current at the call.
    fw::Window w = from ? *from : main;
    return desktop_attachment_download::desktop_attachment_cancel(app, w, generation, id);
  }

  // ---- uploads
  static desktop_attachment_upload::UploadMetadata metadata(std::uint64_t size, std::string attachment = "a1") {
    // The defaults "t1" and "a1" are the same parts that UPLOAD_KEY ends in; passing another
    // attachment gives metadata that no longer corresponds to that key.
    return {"t1", std::move(attachment), "report.pdf", "application/pdf", size};
  }
  Running<base::Status> start_upload(const std::string& id, desktop_attachment_upload::UploadMetadata m,
                                     fw::Window* from = nullptr) {
    fw::Window w = from ? *from : main;
    std::uint64_t g = generation;
    return start<base::Status>([this, w, g, id, m]() mutable {
      return desktop_attachment_upload::desktop_attachment_upload_begin(app, w, g, id, m);
    });
  }
  base::Status begin_upload(const std::string& id, std::uint64_t size, fw::Window* from = nullptr) {
    return start_upload(id, metadata(size), from).wait();
  }
  Running<base::Status> start_write(const std::string& id, std::uint64_t offset, std::string bytes,
                                    fw::Window* from = nullptr) {
    fw::Window w = from ? *from : main;
    std::uint64_t g = generation;
    // The text is captured by value and turned into a byte vector on the command's thread, so the
    // caller's string need not live until the answer.
    return start<base::Status>([this, w, g, id, offset, bytes]() mutable {
      return desktop_attachment_upload::desktop_attachment_upload_write(
          app, w, g, id, offset, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    });
  }
  base::Status write(const std::string& id, std::uint64_t offset, std::string bytes, fw::Window* from = nullptr) {
    return start_write(id, offset, std::move(bytes), from).wait();
  }
  Running<base::Result<Json>> start_finish(const std::string& id, fw::Window* from = nullptr) {
    fw::Window w = from ? *from : main;
    std::uint64_t g = generation;
    return start<base::Result<Json>>([this, w, g, id]() mutable {
      return desktop_attachment_upload::desktop_attachment_upload_finish(app, w, g, id);
    });
  }
  base::Result<Json> finish(const std::string& id, fw::Window* from = nullptr) { return start_finish(id, from).wait(); }
  base::Status cancel_upload(const std::string& id, fw::Window* from = nullptr) {
    fw::Window w = from ? *from : main;
    return desktop_attachment_upload::desktop_attachment_upload_cancel(app, w, generation, id);
  }
  // Writes `bytes` in chunks of `chunk` from offset 0.
  base::Status write_all(const std::string& id, const std::string& bytes, std::size_t chunk = 262'144) {
    // Each write is answered before the next starts, and the first failure ends the loop. With the
    // default chunk, 600,000 bytes go out at offsets 0, 262,144 and 524,288, the last holding
    // 75,712 bytes. `chunk` must be above 0, or the offset would not advance. Empty input sends no
    // write and succeeds.
    for (std::size_t off = 0; off < bytes.size(); off += chunk)
      if (auto w = write(id, off, bytes.substr(off, chunk)); !w) return w;
    return {};
  }

  AttachmentService service;
  // Tests may overwrite this to issue commands under another generation; the constructor has
  // already set it from qualify().
  std::uint64_t generation = 0;
};

// Ends in the attachment's id, whereas KEY below ends in a file name.
inline const std::string UPLOAD_KEY = "things/owner-1/t1/a1";

inline const std::string KEY = "things/owner-1/t1/report.pdf";

}  // namespace attachments_test

// Downloads: a page begins a transfer with a storage key, reads it chunk by chunk until a
// chunk says `done`, and may cancel it at any moment. One worker per transfer, on a thread
// of its own, asks the service's view endpoint for the object, follows its one checked
// redirect to object storage and serves the body to the reads. Begin and read hand their
// completion to the worker and hold no thread while it works (attachments/later.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "attachments/later.h"
#include "attachments/transfer_registry.h"
#include "attachments/transfer_settings.h"
#include "base/json.h"
#include "base/result.h"
#include "framework/bridge.h"
#include "bridge/tasks.h"
#include "framework/app.h"
#include "framework/channel.h"
#include "framework/window.h"

namespace desktop_attachment_download {

struct DownloadStarted {
  std::string content_type;
  std::optional<std::uint64_t> expected_size;
};

struct DownloadChunk {
  std::string bytes;
  bool done = false;
};

// {"contentType":…,"expectedSize":…} and {"bytes":[…],"done":…}, compact.
base::json::Json to_json(const DownloadStarted& started);
// The chunk as the page receives it: {"bytes":null,"done":…} and the bytes beside it.
fw::RawAnswer chunk_answer(DownloadChunk chunk);
std::string encode_chunk(const DownloadChunk& chunk);

using StartedItem = base::Result<DownloadStarted>;
using ReplyItem = base::Result<DownloadChunk>;
// A read's answer, which the worker gives once it has served the read.
using ReplySender = desktop_attachments::Promise<ReplyItem>;

struct Pending : desktop_attachments::Owned {
  desktop_attachments::MailboxSender<ReplySender> requests;  // each read sends its reply through it
  bridge_tasks::TaskHandle task;
  void abort() const { task.abort(); }
};

class DesktopDownloadState {
 public:
  DesktopDownloadState() = default;
  // Aborts every worker, drops every transfer and tombstone.
  void revoke();

  // Test harnesses only.
  void configure(desktop_attachments::TransferSettings s) { settings_.set(s); }
  desktop_attachments::TransferSettings settings() const { return settings_.get(); }

  desktop_attachments::TransferRegistry<Pending> registry;

  // Diagnostics: reads handed to the worker and not yet answered.
  int reads_waiting() const { return reads_waiting_.load(); }
  std::atomic<int> reads_waiting_{0};

 private:
  desktop_attachments::SettingsCell settings_;
};

// The commands. Begin and read check their caller on the calling thread (the cookie read
// waits for the main thread: never call them there), then answer `done` from the worker.
void desktop_attachment_begin(fw::App& app, fw::Window& window, std::uint64_t generation,
                              const std::string& download_id, const std::string& storage_key,
                              std::function<void(StartedItem)> done);
void desktop_attachment_read(fw::App& app, fw::Window& window, std::uint64_t generation, const std::string& download_id,
                             std::function<void(ReplyItem)> done);
// The same, waiting for the answer.
base::Result<DownloadStarted> desktop_attachment_begin(fw::App& app, fw::Window& window, std::uint64_t generation,
                                                       const std::string& download_id, const std::string& storage_key);
base::Result<DownloadChunk> desktop_attachment_read(fw::App& app, fw::Window& window, std::uint64_t generation,
                                                    const std::string& download_id);
// main
base::Status desktop_attachment_cancel(fw::App& app, fw::Window& window, std::uint64_t generation,
                                       const std::string& download_id);

}  // namespace desktop_attachment_download

// Downloads: a page begins a transfer with a storage key, reads it chunk by chunk until a
// chunk says `done`, and may cancel it at any moment. One worker per transfer, on a thread
// of its own, asks the service's view endpoint for the object, follows its one checked
// redirect to object storage and serves the body to the reads over bounded channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "attachments/transfer_registry.h"
#include "attachments/transfer_settings.h"
#include "base/json.h"
#include "base/result.h"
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
std::string encode_chunk(const DownloadChunk& chunk);

using StartedItem = base::Result<DownloadStarted>;
using ReplyItem = base::Result<DownloadChunk>;
using ReplySender = fw::Sender<ReplyItem>;

struct Pending : desktop_attachments::Owned {
  fw::Sender<ReplySender> requests;  // each read sends its reply channel through it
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

  // Diagnostics: reads whose request the worker holds and that wait for its reply.
  int reads_waiting() const { return reads_waiting_.load(); }
  std::atomic<int> reads_waiting_{0};

 private:
  desktop_attachments::SettingsCell settings_;
};

// The commands. Begin and read wait for the worker: never call them on the main thread.
base::Result<DownloadStarted> desktop_attachment_begin(fw::App& app, fw::Window& window, std::uint64_t generation,
                                                       const std::string& download_id, const std::string& storage_key);
base::Result<DownloadChunk> desktop_attachment_read(fw::App& app, fw::Window& window, std::uint64_t generation,
                                                    const std::string& download_id);
// main
base::Status desktop_attachment_cancel(fw::App& app, fw::Window& window, std::uint64_t generation,
                                       const std::string& download_id);

}  // namespace desktop_attachment_download

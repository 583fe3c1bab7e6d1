// Uploads: a page begins an upload with its metadata, writes the file's bytes chunk by chunk
// and finishes it; it may cancel at any moment. One worker per upload, on a thread of its
// own, asks the service for an upload URL, streams the page's chunks into one PUT to object
// storage and confirms the upload; begin answers once the URL was accepted, finish answers
// the storage key.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "attachments/later.h"
#include "attachments/records.h"
#include "attachments/transfer_registry.h"
#include "attachments/transfer_settings.h"
#include "base/json.h"
#include "base/result.h"
#include "bridge/tasks.h"
#include "framework/app.h"
#include "framework/channel.h"
#include "framework/window.h"

namespace desktop_attachment_upload {

using Json = base::json::Json;

inline constexpr std::size_t MAX_RPC_RESPONSE_BYTES = 65'536;

// Success, or "DESKTOP_UPLOAD_METADATA_INVALID".
base::Status validate_metadata(const UploadMetadata& m);
// Success, or "DESKTOP_UPLOAD_CHUNK_INVALID".
base::Status validate_chunk(std::uint64_t size, std::uint64_t received, std::uint64_t offset,
                            const std::vector<std::uint8_t>& chunk);

// What a tRPC call yields from its status and its parsed body (or the code that reading the
// body gave): the procedure's result, a code, or the upload error text.
base::Result<Json> classify_rpc_response(int status, const base::Result<Json>& body);
// The accepted quota details of the service's error object.
Json quota_details(const Json& error_json);

// The chunk channel's item: the next chunk, or nothing for the end of the body.
using ChunkItem = std::optional<std::vector<std::uint8_t>>;
// The worker's outcome: the storage key, or an error text.
using ResultItem = base::Result<std::string>;

struct Pending : desktop_attachments::Owned {
  desktop_attachments::MailboxSender<ChunkItem> chunks;
  bridge_tasks::TaskHandle task;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  std::optional<desktop_attachments::Future<ResultItem>> result;  // until finish takes it
  bool writing = false;                                           // one write in flight at a time
  void abort() const { task.abort(); }
};

class DesktopUploadState {
 public:
  DesktopUploadState() = default;
  // Aborts every worker, drops every upload, then every tombstone.
  void revoke();

  // Test harnesses only.
  void configure(desktop_attachments::TransferSettings s) { settings_.set(s); }
  desktop_attachments::TransferSettings settings() const { return settings_.get(); }

  desktop_attachments::TransferRegistry<Pending> registry;

 private:
  desktop_attachments::SettingsCell settings_;
};

// The commands. Each checks its caller on the calling thread (the cookie read waits for the
// main thread: never call them there) and answers `done` once the worker has; the forms
// without `done` wait for that answer.
void desktop_attachment_upload_begin(fw::App& app, fw::Window& window, std::uint64_t generation,
                                     const std::string& upload_id, const UploadMetadata& metadata,
                                     std::function<void(base::Status)> done);
void desktop_attachment_upload_write(fw::App& app, fw::Window& window, std::uint64_t generation,
                                     const std::string& upload_id, std::uint64_t offset,
                                     std::vector<std::uint8_t> bytes, std::function<void(base::Status)> done);
void desktop_attachment_upload_finish(fw::App& app, fw::Window& window, std::uint64_t generation,
                                      const std::string& upload_id, std::function<void(base::Result<Json>)> done);
base::Status desktop_attachment_upload_begin(fw::App& app, fw::Window& window, std::uint64_t generation,
                                             const std::string& upload_id, const UploadMetadata& metadata);
base::Status desktop_attachment_upload_write(fw::App& app, fw::Window& window, std::uint64_t generation,
                                             const std::string& upload_id, std::uint64_t offset,
                                             std::vector<std::uint8_t> bytes);
base::Result<Json> desktop_attachment_upload_finish(fw::App& app, fw::Window& window, std::uint64_t generation,
                                                    const std::string& upload_id);
// main
base::Status desktop_attachment_upload_cancel(fw::App& app, fw::Window& window, std::uint64_t generation,
                                              const std::string& upload_id);

}  // namespace desktop_attachment_upload

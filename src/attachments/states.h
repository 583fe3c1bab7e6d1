// The managed states of the attachment transfers, as start-up creates them: empty.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "attachments/download.h"

namespace desktop_attachment_upload {

struct DesktopUploadState {
  std::mutex pending_lock;
  std::map<std::string, std::uint64_t> pending;
  std::mutex cancel_lock;
  std::map<std::string, std::uint64_t> cancel_records;
  void revoke() {}
};

}  // namespace desktop_attachment_upload

namespace desktop_local_attachment {

struct DesktopLocalAttachmentState {
  std::mutex lock;
  std::map<std::string, std::uint64_t> pending;
  std::set<std::string> kept_directories;
  void revoke() {}
};

}  // namespace desktop_local_attachment

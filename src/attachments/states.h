// The managed states of the attachment transfers, as start-up creates them: empty.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "attachments/download.h"
#include "attachments/upload.h"

namespace desktop_local_attachment {

struct DesktopLocalAttachmentState {
  std::mutex lock;
  std::map<std::string, std::uint64_t> pending;
  std::set<std::string> kept_directories;
  void revoke() {}
};

}  // namespace desktop_local_attachment

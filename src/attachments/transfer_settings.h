// The clock and the network limits of the attachment transfers. The product keeps the
// defaults; a test harness may hand in a manual clock and shorter limits.
#pragma once

#include <chrono>
#include <mutex>

#include "base/clock.h"

namespace desktop_attachments {

struct TransferSettings {
  base::Clock* clock = &base::real_clock();         // ages transfers and tombstones
  std::chrono::milliseconds connect_limit{20'000};  // each request's connection
  std::chrono::milliseconds total_limit{600'000};   // each request, its body included
};

class SettingsCell {
 public:
  void set(TransferSettings s) {
    std::lock_guard lock(m_);
    s_ = s;
  }
  TransferSettings get() const {
    std::lock_guard lock(m_);
    return s_;
  }

 private:
  mutable std::mutex m_;
  TransferSettings s_;
};

}  // namespace desktop_attachments

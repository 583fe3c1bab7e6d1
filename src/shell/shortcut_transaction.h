// The all-or-nothing change of one global shortcut: register the new combination, release
// the old one, persist; any failure undoes the steps already made, and the error text names
// the failed step and every undo step that failed too. Knows nothing of windows or files.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "framework/plugins.h"

namespace shortcut_transaction {

// The outcome of one roll-back step.
struct Rollback {
  enum class Kind { NotRun, Succeeded, Failed } kind = Kind::NotRun;
  std::string error;

  static Rollback of(const base::Status& s) {
    return s ? Rollback{Kind::Succeeded, {}} : Rollback{Kind::Failed, s.error()};
  }
};

using Step = std::function<base::Status(const fw::Shortcut&)>;
using Persist = std::function<base::Status()>;

// The primary text, followed by "; 快捷键恢复失败: " and the step's error when it failed.
std::string with_cleanup(std::string primary, const Rollback& rollback);

base::Status replace(const std::optional<fw::Shortcut>& old_combination,
                     const std::optional<fw::Shortcut>& new_combination, const Step& register_step,
                     const Step& unregister_step, const Persist& persist);

}  // namespace shortcut_transaction

// The two user-defined global shortcuts: their texts in the shell state, their change as a
// transaction, their registration at start-up and what a press does.
#include <iostream>

#include "shell/desktop.h"
#include "shell/shortcut_transaction.h"

namespace shortcut_transaction {

std::string with_cleanup(std::string primary, const Rollback& rollback) {
  if (rollback.kind != Rollback::Kind::Failed) return primary;
  return primary + "; 快捷键恢复失败: " + rollback.error;
}

// The new combination is registered first: if the system refuses it, the old one is still held and
// nothing needs undoing. Each later step undoes the earlier ones when it fails.
base::Status replace(const std::optional<fw::Shortcut>& old_combination,
                     const std::optional<fw::Shortcut>& new_combination, const Step& register_step,
                     const Step& unregister_step, const Persist& persist) {
  if (!old_combination && !new_combination) return {};
  // Compares parsed combinations, not texts. Nothing is registered, released or persisted in this
  // case.
  if (old_combination && new_combination && *old_combination == *new_combination) return {};
  if (new_combination) {
    if (auto st = register_step(*new_combination); !st) return st;
  }
  if (old_combination) {
    if (auto st = unregister_step(*old_combination); !st) {
      Rollback undo;
      // When the shortcut was only being cleared there is nothing to undo; `undo` stays NotRun and
      // adds nothing to the error.
      if (new_combination) undo = Rollback::of(unregister_step(*new_combination));
      return base::err(with_cleanup(st.error(), undo));
    }
  }
  // Last, because it is the one step with no undo of its own.
  auto saved = persist();
  if (saved) return {};
  Rollback again;
  // The old combination is taken back before the new one is released, and the release is tried
  // even if that failed. With both failing, the error carries the persist failure followed by two
  // clean-up texts, in this order.
  if (old_combination) again = Rollback::of(register_step(*old_combination));
  std::string error = with_cleanup(saved.error(), again);
  Rollback release;
  if (new_combination) release = Rollback::of(unregister_step(*new_combination));
  return base::err(with_cleanup(std::move(error), release));
}

}  // namespace shortcut_transaction

namespace desktop {

namespace {

// Each shortcut has its own lock. The reference from text_of may be used only while the matching
// lock is held, so the rest of the code goes through current and set_current.
std::mutex& text_lock(DesktopState& s, bool tray) { return tray ? s.tray_shortcut_lock : s.quick_add_shortcut_lock; }
std::optional<std::string>& text_of(DesktopState& s, bool tray) {
  return tray ? s.tray_shortcut : s.quick_add_shortcut;
}

std::optional<std::string> current(const fw::App& app, bool tray) {
  auto& s = app.state<DesktopState>();
  std::lock_guard lock(text_lock(s, tray));
  return text_of(s, tray);
}

void set_current(const fw::App& app, bool tray, std::optional<std::string> text) {
  auto& s = app.state<DesktopState>();
  std::lock_guard lock(text_lock(s, tray));
  text_of(s, tray) = std::move(text);
}

// An unset or unreadable text matches nothing. Parsing first means that two spellings of one
// combination match.
bool matches(const std::optional<std::string>& text, const fw::Shortcut& pressed) {
  if (!text) return false;
  auto parsed = fw::Shortcut::parse(*text);
  return parsed && *parsed == pressed;
}

}  // namespace

std::optional<std::string> current_quick_add(const fw::App& app) { return current(app, false); }
std::optional<std::string> current_tray(const fw::App& app) { return current(app, true); }

namespace {

// Control, Command (Super) or Alt; Shift counts alone only with a function key.
bool has_recordable_modifiers(const fw::Shortcut& s) {
  if (s.modifiers & (fw::kControl | fw::kSuper | fw::kAlt)) return true;
  // F followed by digits only: "F12" qualifies, while "F" is too short and "F1A" has a letter
  // after the F. So Shift+F12 is accepted, but Shift+K and a bare F12 are not.
  const bool function_key =
      s.key.size() >= 2 && s.key[0] == 'F' && s.key.find_first_not_of("0123456789", 1) == std::string::npos;
  return (s.modifiers & fw::kShift) && function_key;
}

}  // namespace

// The text is copied only once it has parsed: a page may send one of megabytes.
base::Status apply_shortcut(fw::App& app, const std::optional<std::string>& text, bool tray) {
  auto& state = app.state<DesktopState>();
  // Held to the end, so that two changes cannot interleave between reading the old text and
  // storing the new one. The locks of the single texts are taken inside it, briefly, by current
  // and set_current.
  std::lock_guard prefs(state.preferences_lock);
  const auto old_text = current(app, tray);
  std::optional<fw::Shortcut> old_combination, new_combination;
  if (old_text) {
    // Without the old combination its registration could not be released, so the change stops
    // here, before any step is made.
    auto parsed = fw::Shortcut::parse(*old_text);
    if (!parsed) return base::err("快捷键解析失败: " + parsed.error());
    old_combination = *parsed;
  }
  // No text means the shortcut is being cleared: `new_combination` stays empty, and replace only
  // releases the old one and saves.
  if (text) {
    auto parsed = fw::Shortcut::parse(*text);
    if (!parsed) return base::err("快捷键解析失败: " + parsed.error());
    // The page records only such combinations; a plain key held globally would be taken
    // from every other application's typing.
    if (!has_recordable_modifiers(*parsed))
      return base::err("快捷键解析失败: a shortcut needs CmdOrCtrl or Alt (Shift alone only with F1-F24)");
    new_combination = *parsed;
  }
  auto& shortcuts = app.global_shortcuts();
  auto register_step = [&](const fw::Shortcut& s) -> base::Status {
    if (auto st = shortcuts.register_shortcut(s); !st) return base::err("快捷键注册失败: " + st.error());
    return {};
  };
  auto unregister_step = [&](const fw::Shortcut& s) -> base::Status {
    if (auto st = shortcuts.unregister(s); !st) return base::err("快捷键注销失败: " + st.error());
    return {};
  };
  auto persist = [&]() -> base::Status {
    // Settings are loaded anew so that fields other than the two shortcuts are written back
    // unchanged. Neither text lock is held at this point, so reading the other text cannot
    // deadlock.
    const auto other = current(app, !tray);
    auto settings = load_settings(app);
    settings.quick_add_shortcut = tray ? other : text;
    settings.tray_shortcut = tray ? text : other;
    return save_settings(app, settings);
  };
  auto st = shortcut_transaction::replace(old_combination, new_combination, register_step, unregister_step, persist);
  // Only after every step has succeeded: a failed change leaves the old text in place, and
  // handle_global_shortcut goes on matching presses against it.
  if (st) set_current(app, tray, text);
  return st;
}

// The two are independent: a saved text that fails to parse or register does not keep the other
// from being tried.
void register_saved_shortcut(fw::App& app) {
  const auto settings = load_settings(app);
  if (settings.quick_add_shortcut) register_shortcut(app, *settings.quick_add_shortcut, false);
  if (settings.tray_shortcut) register_shortcut(app, *settings.tray_shortcut, true);
}

void register_shortcut(fw::App& app, const std::string& text, bool tray) {
  auto parsed = fw::Shortcut::parse(text);
  if (!parsed) {
    std::cerr << "持久化快捷键解析失败，已忽略: " << parsed.error() << "\n";
    return;
  }
  if (auto st = app.global_shortcuts().register_shortcut(*parsed); !st) {
    std::cerr << "启动注册快捷键失败: " << st.error() << "\n";
    return;
  }
  // Reached only once the registration holds, so a text that failed above is not reported as a
  // current shortcut.
  set_current(app, tray, text);
}

// Quick add is matched first and returns, so if both texts name the same combination the press
// goes to quick add alone.
void handle_global_shortcut(fw::App& app, const fw::Shortcut& pressed) {
  const auto quick_add = current_quick_add(app);
  const auto tray = current_tray(app);
  if (matches(quick_add, pressed)) {
    auto panel = app.get_window(QUICK_ADD_LABEL);
    if (panel) {
      // A second press closes the panel, whichever showing it belongs to. If visibility can't be
      // read, the press counts as a request to show it.
      if (auto visible = panel->is_visible(); visible && *visible) {
        close_panel(app, QUICK_ADD_LABEL, std::nullopt);
        return;
      }
    }
    show_quick_add(app);
    return;
  }
  if (matches(tray, pressed)) toggle_tray_window(app, true);
}

}  // namespace desktop

// The business windows' pages after their web process ended. The main window and the two
// panels share one web process, so one end takes all three pages; once they have all
// reported it, they come back in one new process: the main window's page loaded again where
// it was, the panels built anew beside it, hidden and ready for their next showing. A process
// that keeps ending is not restarted in a loop: at the third end within a minute the main
// window shows the failure notice instead, and its retry brings the pages back.
#include <algorithm>
#include <iostream>

#include "shell/desktop.h"

namespace desktop {

namespace {

bool visible_now(const base::Result<bool>& r) { return r && *r; }

// The panels among `labels` closed and destroyed: a page that is gone takes no keys, and the
// engine starts a web process of its own for each page it loads again, so a panel is built
// anew instead, beside the main window's page in its process. Answers whether one was on
// screen.
bool drop_panels(fw::App& app, const std::set<std::string>& labels) {
  bool shown = false;
  for (const char* label : {QUICK_ADD_LABEL, TRAY_LABEL}) {
    auto panel = labels.count(label) ? app.get_window(label) : std::nullopt;
    if (!panel) continue;
    if (visible_now(panel->is_visible())) {
      shown = true;
      close_panel(app, label, std::nullopt);
    }
    if (panel->is_alive()) {
      if (auto st = panel->destroy(); !st) std::cerr << "关闭浮窗失败: " << st.error() << "\n";
    }
  }
  return shown;
}

// The pages among `labels` back: the main window's loaded again where it was, then the
// panels built (hidden, ready for their next showing) beside it. As at start-up, they are
// built once the main page has loaded (its load prepares them), and quick add paints its first
// frames unseen then: its first showing in the new process is as quick as a later one. Built
// while the main page still loaded, and painted unseen meanwhile, the new process of the three
// pages was seen to stop answering for seconds on a loaded machine after the panel's first
// showing; so without a main page loading again they are built at once, and paint nothing
// unseen. A showing before then builds its panel itself.
void restore_pages(fw::App& app, const std::set<std::string>& labels) {
  if (labels.count(MAIN_LABEL)) {
    if (auto main = app.get_window(MAIN_LABEL)) {
      auto st = main->webview().reload();
      if (st) return;
      std::cerr << "重新载入主窗口失败: " << st.error() << "\n";
    }
  }
  prepare_panels(app, false);
}

void retry_pages(fw::App& app) {
  auto& state = app.state<DesktopState>();
  std::set<std::string> ended;
  {
    std::lock_guard lock(state.page_recovery_lock);
    if (!state.page_recovery.failed) return;
    state.page_recovery.failed = false;
    // The person asked: the count starts over.
    state.page_recovery.ends.clear();
    ended = std::exchange(state.page_recovery.ended, {});
  }
  if (auto main = app.get_window(MAIN_LABEL)) (void)main->hide_notice();
  restore_pages(app, ended);
}

void show_failure(fw::App& app, bool panel_shown) {
  auto main = app.get_window(MAIN_LABEL);
  if (!main) return;
  fw::WindowNotice notice;
  notice.heading = PAGES_FAILED_HEADING;
  notice.text = PAGES_FAILED_TEXT;
  notice.action = PAGES_FAILED_ACTION;
  notice.on_action = [](fw::Window& window) {
    fw::App a = window.app();
    retry_pages(a);
  };
  if (auto st = main->show_notice(std::move(notice)); !st)
    std::cerr << "显示主窗口失败状态失败: " << st.error() << "\n";
  // The person was using a panel that is gone now: what happened is told where they look.
  if (panel_shown) show_or_rebuild_main_window(app);
}

void recover_pages(fw::App& app) {
  auto* state = app.try_state<DesktopState>();
  if (!state) return;
  std::set<std::string> ended;
  bool failed = false;
  {
    std::lock_guard lock(state->page_recovery_lock);
    auto& r = state->page_recovery;
    r.scheduled = false;
    if (state->quitting.load() || r.failed) return;
    const auto now = state->clock->steady_now();
    std::erase_if(r.ends, [&](base::Clock::SteadyTime t) { return now - t >= PAGE_END_WINDOW; });
    r.ends.push_back(now);
    failed = r.ends.size() >= PAGE_ENDS_BEFORE_FAILURE;
    r.failed = failed;
    // Back now, or kept for the retry.
    ended = failed ? r.ended : std::exchange(r.ended, {});
  }
  if (failed) {
    std::cerr << "网页进程接连意外退出，已停止重新载入页面\n";
    show_failure(app, drop_panels(app, ended));
    return;
  }
  drop_panels(app, ended);
  restore_pages(app, ended);
}

}  // namespace

void business_page_ended(fw::App& app, const std::string& label) {
  auto* state = app.try_state<DesktopState>();
  if (!state || state->quitting.load()) return;
  bool schedule = false;
  {
    std::lock_guard lock(state->page_recovery_lock);
    auto& r = state->page_recovery;
    r.ended.insert(label);
    schedule = !r.scheduled && !r.failed;
    if (schedule) r.scheduled = true;
  }
  // The other pages of the same process report its end in the same turn of the loop: the
  // recovery runs after them, and counts the end once.
  if (schedule) app.loop().post([app]() mutable { recover_pages(app); });
}

bool business_pages_failed(const fw::App& app) {
  auto* state = app.try_state<DesktopState>();
  if (!state) return false;
  std::lock_guard lock(state->page_recovery_lock);
  return state->page_recovery.failed;
}

}  // namespace desktop

// The application menu and the routing of settings requests to the main page: delivered at
// once to a page that has declared itself ready, otherwise kept for its next declaration.
#include <iostream>

#include "shell/desktop.h"

namespace desktop {

base::Status setup_app_menu(fw::App& app) {
  using fw::MenuItem;
  std::vector<MenuItem> application = {
      MenuItem::normal("open-about", "关于 Tamblor"),
      MenuItem::normal("open-settings", "设置\u2026", "CmdOrCtrl+,"),
      MenuItem::normal("check-update", "检查更新\u2026"),
      MenuItem::separator(),
      MenuItem::standard("services"),
      MenuItem::separator(),
      MenuItem::standard("hide"),
      MenuItem::standard("hide_others"),
      MenuItem::standard("show_all"),
      MenuItem::separator(),
      MenuItem::standard("quit"),
  };
  std::vector<MenuItem> edit = {
      MenuItem::standard("undo"),       MenuItem::standard("redo"), MenuItem::separator(),
      MenuItem::standard("cut"),        MenuItem::standard("copy"), MenuItem::standard("paste"),
      MenuItem::standard("select_all"),
  };
  std::vector<MenuItem> menu = {MenuItem::submenu("Tamblor", std::move(application)),
                                MenuItem::submenu("编辑", std::move(edit))};
  auto& platform = fw::desktop(app);
  // A desktop without a menu bar gets no menu; the handler is added all the same.
  if (app.supports(fw::Capability::AppMenu)) {
    if (auto st = platform.set_app_menu(std::move(menu)); !st) return st;
  }
  platform.add_menu_handler(handle_app_menu_event);
  return {};
}

void handle_app_menu_event(fw::App& app, const std::string& item_id) {
  if (item_id == "open-about") {
    open_settings(app, "about");
  } else if (item_id == "open-settings") {
    open_settings(app, "general");
  } else if (item_id == "check-update") {
    show_or_rebuild_main_window(app);
    if (app.get_window(MAIN_LABEL)) app.emit("menu:check-update", nullptr);
  }
}

void open_settings(fw::App& app, const std::string& tab) {
  auto& state = app.state<DesktopState>();
  {
    std::lock_guard lock(state.pending_settings_tab_lock);
    if (state.settings_ready.load() && app.get_window(MAIN_LABEL)) {
      Json payload = Json::object();
      payload["tab"] = tab;
      app.emit("menu:open-settings", payload);
    } else {
      state.pending_settings_tab = tab;
    }
  }
  show_or_rebuild_main_window(app);
}

}  // namespace desktop

#include "app/headless_driver.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/app.h"
#include "framework/headless/control.h"
#include "framework/headless/desktop_control.h"

namespace app {

namespace {

using Json = base::json::Json;

void write_line(const Json& line) {
  std::cout << base::json::compact(line) << '\n' << std::flush;
}

void write_error(const std::string& message) {
  Json line = Json::object();
  line["type"] = "error";
  line["message"] = message;
  write_line(line);
}

Json window_json(const fw::headless::WindowInfo& w) {
  Json out = Json::object();
  out["label"] = w.label;
  out["url"] = w.url;
  out["title"] = w.title;
  out["visible"] = w.visible;
  out["focused"] = w.focused;
  out["minimized"] = w.minimized;
  out["geometry"] = {{"x", w.geometry.x}, {"y", w.geometry.y}, {"width", w.geometry.width}, {"height", w.geometry.height}};
  return out;
}

// Everything the driver keeps; touched on the main thread only.
struct Driver {
  struct Pending {
    Json id;
    std::string label;
    fw::headless::PageCall call;
  };
  std::vector<Pending> pending;
  // Calls and later launches not yet answered; the end of the input waits for them.
  std::atomic<int> outstanding{0};
  std::size_t events_seen = 0;
  bool ready_written = false;

  // Writes the answers that arrived and the events sent to pages since the last flush.
  void flush(fw::App& app) {
    auto& control = fw::headless::control(app);
    if (!ready_written) {
      ready_written = true;
      Json line = Json::object();
      line["type"] = "ready";
      line["invokeKey"] = control.invoke_key();
      write_line(line);
    }
    for (auto it = pending.begin(); it != pending.end();) {
      auto answer = it->call.answer();
      if (!answer) {
        // A call whose window went is never answered: forget it.
        if (!app.get_window(it->label)) {
          it = pending.erase(it);
          --outstanding;
        } else {
          ++it;
        }
        continue;
      }
      Json line = Json::object();
      line["type"] = "answer";
      line["id"] = it->id;
      line["ok"] = answer->ok;
      if (answer->ok) {
        auto value = base::json::parse(answer->text);
        line["value"] = value ? *value : Json(answer->text);
      } else {
        line["error"] = answer->text;
      }
      write_line(line);
      it = pending.erase(it);
      --outstanding;
    }
    auto events = control.emitted();
    for (; events_seen < events.size(); ++events_seen) {
      const auto& e = events[events_seen];
      Json line = Json::object();
      line["type"] = "event";
      line["target"] = e.target;
      line["event"] = e.event;
      line["payload"] = e.payload;
      write_line(line);
    }
  }

  // The desktop facilities' events; false when `type` is not one of them.
  bool handle_desktop(fw::App& app, const std::string& type, const Json& req) {
    auto& desk = fw::headless::desktop(app);
    auto button = [&] {
      const std::string b = req.value("button", "left");
      return b == "right" ? fw::MouseButton::Right : b == "middle" ? fw::MouseButton::Middle : fw::MouseButton::Left;
    };
    if (type == "tray-click") {
      // The pointer is where the click happened (physical pixels).
      const double x = req.value("x", 0.0), y = req.value("y", 0.0);
      desk.set_cursor(std::pair{x, y});
      if (!desk.tray_click(app, req.value("id", "tray"), button(), x, y)) write_error("no tray icon");
    } else if (type == "menu") {
      desk.menu_event(app, req.value("id", ""));
    } else if (type == "mouse-down") {
      const auto b = button();
      const uint32_t mask = b == fw::MouseButton::Left    ? fw::MOUSE_LEFT_DOWN
                            : b == fw::MouseButton::Right ? fw::MOUSE_RIGHT_DOWN
                                                          : fw::MOUSE_OTHER_DOWN;
      desk.mouse_down(app, {mask, req.value("x", 0.0), req.value("y", 0.0)});
    } else if (type == "notification-permission") {
      desk.notifications().set_status(req.value("status", int64_t{2}));
    } else if (type == "notifications") {
      Json line = Json::object();
      line["type"] = "notifications";
      line["notifications"] = Json::array();
      for (const auto& n : desk.notifications().delivered()) {
        line["notifications"].push_back({{"identifier", n.identifier}, {"title", n.content.title}, {"body", n.content.body}});
      }
      write_line(line);
    } else if (type == "notification-click") {
      std::string identifier = req.value("identifier", "");
      if (req.contains("index")) {
        const auto all = desk.notifications().delivered();
        const auto i = req.value("index", std::size_t{0});
        if (i >= all.size()) {
          write_error("no delivered notification " + std::to_string(i));
          return true;
        }
        identifier = all[i].identifier;
      }
      auto delegate = desk.notifications().delegate();
      if (!delegate) {
        write_error("no notification delegate");
        return true;
      }
      const std::string action = req.value("action", "default") == "dismiss" ? fw::DISMISS_ACTION : fw::DEFAULT_ACTION;
      delegate->did_receive(action, identifier, [] {});
    } else {
      return false;
    }
    return true;
  }

  void handle(fw::App& app, const std::string& text) {
    auto parsed = base::json::parse(text);
    if (!parsed || !parsed->is_object()) {
      write_error(parsed ? "a request is a JSON object" : parsed.error());
      return;
    }
    const Json& req = *parsed;
    auto& control = fw::headless::control(app);
    const std::string type = req.value("type", "");
    const std::string label = req.value("label", "main");
    if (type == "call") {
      fw::InvokeBody body = Json::object();
      if (req.contains("bytes")) {
        auto bytes = base::json::decode_bytes(req["bytes"]);
        if (!bytes) return write_error("bytes: " + bytes.error());
        body = std::move(*bytes);
      } else if (req.contains("args")) {
        body = req["args"];
      }
      std::optional<std::string> key;
      if (req.contains("key") && req["key"].is_string()) key = req["key"].get<std::string>();
      if (!app.get_window(label)) return write_error("no window labelled " + label);
      auto call = control.page_call(label, req.value("cmd", ""), std::move(body), key);
      pending.push_back({req.value("id", Json()), label, call});
      ++outstanding;
    } else if (type == "reopen") {
      control.reopen();
    } else if (type == "launch") {
      std::vector<std::string> argv;
      if (req.contains("argv")) {
        auto a = base::json::decode_string_array(req["argv"]);
        if (!a) return write_error("argv: " + a.error());
        argv = std::move(*a);
      }
      ++outstanding;
      control.later_launch(std::move(argv), req.value("cwd", "/"));
    } else if (type == "shortcut") {
      auto shortcut = fw::Shortcut::parse(req.value("shortcut", ""));
      if (!shortcut) return write_error("shortcut: " + shortcut.error());
      const bool released = req.value("state", "pressed") == "released";
      if (!control.shortcut(*shortcut, released ? fw::ShortcutState::Released : fw::ShortcutState::Pressed)) {
        write_error("shortcut not registered: " + shortcut->to_string());
      }
    } else if (type == "page-load") {
      const bool finished = req.value("stage", "started") == "finished";
      control.page_load(label, req.value("url", ""), finished ? fw::PageLoadStage::Finished : fw::PageLoadStage::Started);
    } else if (type == "navigate") {
      const std::string url = req.value("url", "");
      Json line = Json::object();
      line["type"] = "navigation";
      line["label"] = label;
      line["url"] = url;
      line["allowed"] = control.navigate(label, url);
      write_line(line);
    } else if (type == "close") {
      control.close_request(label);
    } else if (type == "focus") {
      control.focus_change(label, req.value("focused", true));
    } else if (type == "exit") {
      control.exit_request(req.value("code", 0));
    } else if (type == "windows") {
      Json line = Json::object();
      line["type"] = "windows";
      line["windows"] = Json::array();
      for (const auto& w : control.window_list()) line["windows"].push_back(window_json(w));
      write_line(line);
    } else if (handle_desktop(app, type, req)) {
      // A platform event of the desktop facilities (tray, menus, mouse, notifications).
    } else {
      write_error("unknown request type: " + type);
    }
  }
};

}  // namespace

int run_headless_driver(int argc, char** argv) {
  core::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--socket-dir" && i + 1 < argc) options.single_instance.socket_dir = argv[++i];
  }

  auto driver = std::make_shared<Driver>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  options.after_second_instance = [driver](fw::App& app, const std::vector<std::string>& later_argv) {
    // Posted after the handler's own work, so the windows show its effect when this arrives.
    app.loop().post([driver, later_argv] {
      Json line = Json::object();
      line["type"] = "launch-handled";
      line["argv"] = later_argv;
      write_line(line);
      if (driver->outstanding > 0) --driver->outstanding;
    });
  };
  options.after_run_event = [driver](fw::App& app, const fw::RunEvent& event) {
    if (event.kind == fw::RunEventKind::Ready) driver->flush(app);
  };
  options.before_loop = [driver, stop](fw::App& app) {
    // Standard input is read on a thread of its own; every request runs on the main thread.
    std::thread([app, driver, stop]() mutable {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        ++driver->outstanding;
        app.loop().post([app, driver, line]() mutable {
          driver->handle(app, line);
          driver->flush(app);
          --driver->outstanding;
        });
      }
      // The end of the input asks the application to exit, once what is under way has
      // answered (or after ten seconds).
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (driver->outstanding.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      app.loop().post([app]() mutable { fw::headless::control(app).exit_request(0); });
    }).detach();
    // Answers of tasks arrive later: look for them regularly.
    std::thread([app, driver, stop]() mutable {
      while (!stop->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        app.loop().post([app, driver]() mutable { driver->flush(app); });
      }
    }).detach();
  };
  int code = core::run_with(std::move(options));
  stop->store(true);
  Json line = Json::object();
  line["type"] = "exit";
  line["code"] = code;
  write_line(line);
  return code;
}

}  // namespace app

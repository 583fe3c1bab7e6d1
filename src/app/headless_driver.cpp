#include "app/headless_driver.h"

#include <memory>
#include <string>
#include <vector>

#include "app/driver_core.h"

#include "base/base64.h"
#include "base/json.h"
#include "core/app.h"
#include "framework/headless/control.h"
#include "framework/bridge.h"
#include "framework/headless/desktop_control.h"
#include "integrations/apple/intents_module/host.h"
#include "integrations/apple/intents_module/intents.h"

namespace app {

namespace {

using Json = base::json::Json;
using driver::write_error;
using driver::write_line;

Json window_json(const fw::headless::WindowInfo& w) {
  Json out = Json::object();
  out["label"] = w.label;
  out["url"] = w.url;
  out["title"] = w.title;
  out["visible"] = w.visible;
  out["focused"] = w.focused;
  out["minimized"] = w.minimized;
  out["geometry"] = {
      {"x", w.geometry.x}, {"y", w.geometry.y}, {"width", w.geometry.width}, {"height", w.geometry.height}};
  return out;
}

Json event_json(const fw::headless::EmittedEvent& e) {
  Json line = Json::object();
  line["type"] = "event";
  line["target"] = e.target;
  line["event"] = e.event;
  line["payload"] = e.payload;
  return line;
}

// Everything the driver keeps. Output is written on the main thread only, as things happen:
// answers, events and page scripts each as they come, never looked for on a timer.
struct Driver final : driver::LineDriver {
  // main: after the ready line, the events sent while starting, then each event as it goes.
  void ready(fw::App& app) override {
    auto& control = fw::headless::control(app);
    for (const auto& e : control.emitted()) write_line(event_json(e));
    control.on_emitted([](const fw::headless::EmittedEvent& e) { write_line(event_json(e)); });
  }

  // main: a call from the page of `label`, answered with an answer line. A call whose page
  // went first is never answered (as on a real desktop).
  void call(fw::App& app, const Json& req, const std::string& label) {
    auto& control = fw::headless::control(app);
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
    begin();
    auto call = control.page_call(label, req.value("cmd", ""), std::move(body), key);
    call.on_settled([this, id = req.value("id", Json())](const std::optional<fw::headless::PageAnswer>& answer) {
      if (answer) {
        Json line = Json::object();
        line["type"] = "answer";
        line["id"] = id;
        line["ok"] = answer->ok;
        if (answer->ok) {
          auto value = base::json::parse(answer->text);
          line["value"] = value ? *value : Json(answer->text);
        } else {
          line["error"] = answer->text;
        }
        write_line(line);
      }
      end();
    });
  }

  // main: the page wire of one web view: its init scripts, then every script run in it.
  void attach(fw::App& app, const std::string& label) {
    auto& control = fw::headless::control(app);
    auto info = control.window_info(label);
    if (!info) return write_error("no window labelled " + label);
    Json line = Json::object();
    line["type"] = "attached";
    line["label"] = label;
    line["scripts"] = info->init_scripts;
    write_line(line);
    control.watch_page(label, [label](const std::string& script) {
      Json out = Json::object();
      out["type"] = "page-script";
      out["label"] = label;
      out["script"] = script;
      write_line(out);
    });
  }

  // main: the next call of `cmd` from the page of `label` is taken by the native side (not
  // the product): it takes the channel in the call's argument `channel` (default "onEvent"),
  // answers null, then sends the messages on it from a task-pool worker and lets it go,
  // which closes it. A `channel-sent` line follows the last message.
  void stream(fw::App& app, const Json& req, const std::string& label) {
    std::vector<Json> messages;
    if (req.contains("messages")) {
      if (!req["messages"].is_array()) return write_error("messages: expected an array");
      for (const auto& m : req["messages"]) messages.push_back(m);
    } else {
      const auto count = req.value("count", uint64_t{1});
      if (count > 1000000) return write_error("count: at most 1000000");
      for (uint64_t i = 0; i < count; ++i) messages.push_back(Json{{"seq", i}});
    }
    const std::string key = req.value("channel", "onEvent");
    begin();
    auto take = [this, app, label, key, messages = std::move(messages)](fw::Invoke&& inv) mutable {
      const auto* args = std::get_if<Json>(&inv.body);
      auto channel = inv.webview.channel(args && args->is_object() && args->contains(key) ? (*args)[key] : Json());
      if (!channel) {
        inv.reply.reject("channel: " + channel.error());
        end();
        return;
      }
      inv.reply.resolve(nullptr);
      app.tasks().spawn([this, app, label, channel = std::move(*channel), messages = std::move(messages)]() mutable {
        const uint32_t id = channel.id();
        uint64_t sent = 0;
        for (const auto& m : messages) sent += channel.send(m) ? 1 : 0;
        channel = fw::PageChannel();  // the close follows the messages
        app.loop().post([this, label, id, sent] {
          Json line = Json::object();
          line["type"] = "channel-sent";
          line["label"] = label;
          line["channel"] = id;
          line["sent"] = sent;
          write_line(line);
          end();
        });
      });
    };
    fw::headless::control(app).take_next_call(label, req.value("cmd", ""), std::move(take));
  }

  // main: runs one App Intent through the real queue on a thread of its own, as the system
  // would; the main window's page answers it with the intents commands, and an
  // `intent-answer` line reports how it ended.
  std::vector<TamblorAppIntents::IntentHost::Run> intents;
  void intent(fw::App& app, const Json& req) {
    namespace ai = TamblorAppIntents;
    const std::string which = req.value("intent", "");
    if (which != "create" && which != "open-today" && which != "open-item")
      return write_error("intent: one of create, open-today, open-item");
    const std::string title = req.value("title", "");
    const std::string item = req.value("id", "");
    begin();
    intents.push_back(ai::IntentHost::start([this, app, which, title, item](std::stop_token stop) mutable {
      const ai::Environment env;
      Json line = Json::object();
      line["type"] = "intent-answer";
      line["intent"] = which;
      auto report = [&](const std::optional<ai::IntentError>& error, Json value) {
        line["ok"] = !error;
        if (error) {
          line["error"] = ai::error_description(*error, env);
        } else {
          line["value"] = std::move(value);
        }
      };
      if (which == "create") {
        ai::CreateThingIntent create;
        create.title = title;
        auto r = create.perform(env, stop);
        if (r) {
          report(std::nullopt, Json{{"id", r->value.id},
                                    {"title", r->value.title},
                                    {"ownerId", r->value.ownerId},
                                    {"thingId", r->value.thingId},
                                    {"dialog", r->dialog}});
        } else {
          report(r.error(), nullptr);
        }
      } else if (which == "open-today") {
        auto r = ai::OpenTodayIntent{}.perform(env, stop);
        report(r ? std::nullopt : std::optional(r.error()), nullptr);
      } else {
        // The system resolves a stored item through the item query first.
        auto found = ai::TamblorThingQuery{}.entities_for(env, stop, {item});
        if (!found) {
          report(found.error(), nullptr);
        } else if (found->empty()) {
          report(ai::IntentError::bridge("This item is no longer available in the current account."), nullptr);
        } else {
          ai::OpenThingIntent open;
          open.item = found->front();
          auto r = open.perform(env, stop);
          report(r ? std::nullopt : std::optional(r.error()), nullptr);
        }
      }
      app.loop().post([this, line] {
        write_line(line);
        end();
      });
      app = fw::App();  // the application's last handles are dropped on the main thread
    }));
  }
  // main, at exit: intents still waiting are cancelled (and withdrawn from the queue).
  void stop_intents() {
    for (auto& run : intents) run.cancel();
    for (auto& run : intents) run.join();
    intents.clear();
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
        line["notifications"].push_back(
            {{"identifier", n.identifier}, {"title", n.content.title}, {"body", n.content.body}});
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

  void exiting(fw::App&) override { stop_intents(); }

  void handle(fw::App& app, const Json& req) override {
    auto& control = fw::headless::control(app);
    const std::string type = req.value("type", "");
    const std::string label = req.value("label", "main");
    if (type == "call") {
      call(app, req, label);
    } else if (type == "attach") {
      attach(app, label);
    } else if (type == "detach") {
      control.watch_page(label, {});
    } else if (type == "page-message") {
      if (!req.contains("message") || !req["message"].is_string())
        return write_error("page-message: `message` must be a string");
      if (!app.get_window(label)) return write_error("no window labelled " + label);
      // The byte views the page posted beside the text, each as base64.
      std::vector<std::vector<uint8_t>> parts;
      if (req.contains("binary")) {
        if (!req["binary"].is_array()) return write_error("page-message: `binary` must be an array of base64 strings");
        for (const auto& b : req["binary"]) {
          auto bytes = b.is_string() ? base::base64_decode(b.get_ref<const std::string&>())
                                     : base::Result<std::string>(base::err(std::string("not a string")));
          if (!bytes) return write_error("page-message: `binary`: " + bytes.error());
          parts.emplace_back(bytes->begin(), bytes->end());
        }
      }
      control.page_message(label, req["message"].get<std::string>(), std::move(parts));
    } else if (type == "stream") {
      if (!app.get_window(label)) return write_error("no window labelled " + label);
      stream(app, req, label);
    } else if (type == "drop-reply") {
      if (!app.get_window(label)) return write_error("no window labelled " + label);
      // The call is taken and its Invoke, with the reply, let go unanswered.
      control.take_next_call(label, req.value("cmd", ""), [](fw::Invoke&&) {});
    } else if (type == "reopen") {
      control.reopen();
    } else if (type == "launch") {
      std::vector<std::string> argv;
      if (req.contains("argv")) {
        auto a = base::json::decode_string_array(req["argv"]);
        if (!a) return write_error("argv: " + a.error());
        argv = std::move(*a);
      }
      begin();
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
      control.page_load(label, req.value("url", ""),
                        finished ? fw::PageLoadStage::Finished : fw::PageLoadStage::Started);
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
    } else if (type == "intent") {
      intent(app, req);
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
  return driver::run(std::move(options), std::make_shared<Driver>());
}

}  // namespace app

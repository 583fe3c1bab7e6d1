/*
 * Runs the application on the GTK backend as a test driver. `driver::run` posts each request line
 * to the main thread, where `handle` picks a branch by its `type`; window and stall queries answer
 * at once, while page scripts answer later from a callback. Hooks installed before the loop report
 * what pages do in between: diagnostics go to standard error, events and page calls to standard
 * output. Events sent before the application is ready are held in `early_events` until `ready`
 * writes them out.
 */
#include "app/engine_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/driver_core.h"
#include "framework/gtk/gtk.h"
#include "framework/gtk/testing.h"
#include "shell/desktop_state.h"

namespace app {

namespace {

using Json = base::json::Json;
using driver::write_error;
using driver::write_line;
namespace gt = fw::gtk::testing;

// The prefix of every page diagnostic on standard error: the rest of the line is one JSON object.
constexpr const char* DIAGNOSTIC_PREFIX = "tamblor-page: ";

// The line is put together first and handed over in one `fwrite`, then flushed, so prefix, object
// and newline go out together. A report `{"label":"main"}` becomes `tamblor-page:
// {"label":"main"}`.
void write_diagnostic(const Json& report) {
  const std::string text = DIAGNOSTIC_PREFIX + base::json::compact(report) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A query that fails does not fail the answer: the url or title becomes "", a flag false and the
// geometry a default `Rect`. A test reading these fields cannot tell a failed query from an empty
// value.
Json window_json(const fw::App& app, const fw::Window& w) {
  Json out = Json::object();
  out["label"] = w.label();
  auto url = w.webview().url();
  out["url"] = url ? *url : "";
  auto title = w.title();
  out["title"] = title ? *title : "";
  auto flag = [](const base::Result<bool>& r) { return r ? *r : false; };
  out["visible"] = flag(w.is_visible());
  out["focused"] = flag(w.is_focused());
  out["minimized"] = flag(w.is_minimized());
  auto geometry = w.geometry();
  const fw::Rect g = geometry ? *geometry : fw::Rect{};
  out["geometry"] = {{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}};
  // What the X server has, which a window manager may make differ from the records.
  if (auto n = gt::native_state(app, w.label())) {
    // The `native` key exists only when `native_state` has a result, so readers must check for it.
    // Within it, `shape` and `notice` are always present, null when there is none.
    out["native"] = {{"mapped", n->mapped}, {"active", n->active}, {"x", n->x},    {"y", n->y},
                     {"width", n->width},   {"height", n->height}, {"xid", n->xid}};
    out["native"]["shape"] = nullptr;
    if (n->shape)
      out["native"]["shape"] = {{"x", n->shape->x}, {"y", n->shape->y}, {"width", n->shape->width}, {"height", n->shape->height}};
    out["native"]["notice"] = nullptr;
    if (n->notice)
      out["native"]["notice"] = {{"heading", n->notice->heading},
                                 {"text", n->notice->text},
                                 {"action", n->notice->action},
                                 {"actionFocused", n->notice->action_focused}};
  }
  return out;
}

// The hooks and pending scripts capture a bare `this`, so the object has to outlive them;
// `run_engine_driver` holds a shared pointer until the run is over.
struct EngineDriver final : driver::LineDriver {
  bool is_ready = false;
  std::vector<Json> early_events;  // sent before the ready line

  // Fills in every hook before `gt::enable` takes them by move. An environment variable set to the
  // empty string counts as unset, but for the on/off ones any other text switches them, even "0".
  void enable(fw::App& app) {
    gt::Hooks hooks;
    hooks.diagnostic = [](const std::string& label, const Json& report) {
      Json line = Json::object();
      line["label"] = label;
      // The report's own `label` is skipped, so that it cannot replace the one the hook was given.
      for (auto it = report.begin(); it != report.end(); ++it)
        if (it.key() != "label") line[it.key()] = it.value();
      write_diagnostic(line);
    };
    hooks.web_process_ended = [](const std::string& label, const std::string& why) {
      write_diagnostic({{"label", label}, {"kind", "web-process-ended"}, {"text", why}});
    };
    hooks.event = [this](const std::optional<std::string>& target, const std::string& event, const Json& payload) {
      Json line = Json::object();
      line["type"] = "event";
      line["target"] = target.value_or("");
      line["event"] = event;
      // A page may send megabytes: such a payload is only named here.
      if (base::json::written_within(payload, 64 * 1024))
        line["payload"] = payload;
      else
        line["payload"] = "(a large payload)";
      // Held back until `is_ready`, so that no event line comes before the `ready` line. Page
      // calls, below, are written at once in either state.
      if (is_ready)
        write_line(line);
      else
        early_events.push_back(std::move(line));
    };
    hooks.page_call = [](const std::string& label, const std::string& cmd, bool binary) {
      write_line({{"type", "page-call"}, {"label", label}, {"cmd", cmd}, {"binary", binary}});
    };
    if (const char* off = std::getenv("TAMBLOR_TEST_NO_BYTE_LANE"); off && *off) hooks.byte_lane = false;
    if (const char* proxy = std::getenv("TAMBLOR_TEST_WEB_PROXY"); proxy && *proxy) hooks.web_proxy = proxy;
    // Clamped while still signed, so a negative number cannot wrap to a huge delay: "2500" gives
    // 1000, "-5" gives 0, and text that is no number gives 0.
    if (const char* delay = std::getenv("TAMBLOR_TEST_FOCUS_DELAY_MS"); delay && *delay)
      hooks.focus_delay_ms = unsigned(std::clamp(std::atoi(delay), 0, 1000));
    if (const char* delay = std::getenv("TAMBLOR_TEST_SNAPSHOT_DELAY_MS"); delay && *delay)
      hooks.snapshot_delay_ms = unsigned(std::clamp(std::atoi(delay), 0, 5000));
    if (!gt::enable(app, std::move(hooks))) write_error("the test setting needs the GTK backend");
    if (const char* on = std::getenv("TAMBLOR_TEST_PANELS_ON_DEMAND"); on && *on) {
      if (auto* shell = app.try_state<desktop::DesktopState>()) shell->panels_on_demand.store(true);
    }
  }

  // `driver::run` has already written the `ready` line when it calls this, so the held events
  // follow it in the order they were sent.
  void ready(fw::App&) override {
    is_ready = true;
    for (const auto& line : early_events) write_line(line);
    early_events.clear();
  }

  // A script in the page of `label`, its awaited value reported as `type` with the request's id.
  void evaluate(fw::App& app, const Json& req, const std::string& label, const std::string& body,
                std::function<void(Json& line, bool ok, const std::string& text)> fill) {
    // The script outlives the request, whose own count ends when `handle` returns. This second
    // count (1, 2, back to 1, then 0 in the callback) makes the end of the input wait for the
    // answer. The id is copied because `req` is gone by then.
    begin();
    gt::evaluate(app, label, body,
                 [this, id = req.value("id", Json()), fill = std::move(fill)](bool ok, std::string text) {
                   Json line = Json::object();
                   line["id"] = id;
                   fill(line, ok, text);
                   write_line(line);
                   end();
                 });
  }

  void handle(fw::App& app, const Json& req) override {
    const std::string type = req.value("type", "");
    const std::string label = req.value("label", "main");
    if (type == "eval") {
      if (!req.contains("script") || !req["script"].is_string()) return write_error("eval: `script` must be a string");
      evaluate(app, req, label, req["script"].get<std::string>(), [](Json& line, bool ok, const std::string& text) {
        line["type"] = "evaluated";
        line["ok"] = ok;
        if (ok) {
          // Text that parses as JSON is reported as that value, other text as a string: `42`
          // becomes a number, `hello` stays "hello".
          auto value = base::json::parse(text);
          line["value"] = value ? *value : Json(text);
        } else {
          line["error"] = text;
        }
      });
    } else if (type == "call") {
      // A page call made by the page itself, through its own bridge.
      Json args = req.contains("args") ? req["args"] : Json::object();
      // Command and arguments are spliced in as JSON, which quotes them as script literals: `say
      // "hi"` becomes `"say \"hi\""`. A rejected call is caught and returned as an object, so the
      // script itself still succeeds.
      const std::string body =
          "const bridge = window.__TAMBLOR_INTERNALS__;\n"
          "if (!bridge) return { ok: false, error: 'the page has no bridge' };\n"
          "try { return { ok: true, value: await bridge.invoke(" +
          base::json::compact(Json(req.value("cmd", ""))) + ", " + base::json::compact(args) +
          ") }; }\n"
          "catch (e) { return { ok: false, error: typeof e === 'string' ? e : String(e && e.message || e) }; }";
      evaluate(app, req, label, body, [](Json& line, bool ok, const std::string& text) {
        line["type"] = "answer";
        std::optional<Json> answer;
        if (ok)
          if (auto v = base::json::parse(text); v && v->is_object()) answer = std::move(*v);
        // Two failures meet here: the script did not run, and `text` says why, or it ran but
        // returned something other than an object.
        if (!answer) {
          line["ok"] = false;
          line["error"] = ok ? "an unreadable answer" : text;
          return;
        }
        const bool answered = answer->value("ok", false);
        line["ok"] = answered;
        if (answered)
          line["value"] = answer->contains("value") ? (*answer)["value"] : Json();
        else
          line["error"] = answer->value("error", "");
      });
    } else if (type == "stalls") {
      // The longest the main thread was held since the last such line (the first starts the
      // watch), in milliseconds: `longest` by the application, `wall` by the clock.
      const auto stalls = gt::longest_main_thread_stall();
      write_line({{"type", "stalls"}, {"id", req.value("id", Json())}, {"longest", stalls.held}, {"wall", stalls.wall}});
    } else if (type == "windows") {
      Json line = Json::object();
      line["type"] = "windows";
      line["windows"] = Json::array();
      for (const auto& w : app.windows()) line["windows"].push_back(window_json(app, w));
      write_line(line);
    } else if (type == "exit") {
      app.request_exit(req.value("code", 0));
    } else {
      write_error("unknown request type: " + type);
    }
  }
};

}  // namespace

// `driver::run` calls this `before_loop` ahead of its own setup and the input thread, so the hooks
// are in place before the first request is read.
int run_engine_driver() {
  core::RunOptions options;
  options.make_builder = [] { return fw::gtk::builder(); };
  // Each test's own single-instance folder, so that parallel tests never hand over to each other.
  if (const char* dir = std::getenv("TAMBLOR_TEST_SOCKET_DIR"); dir && *dir) options.single_instance.socket_dir = dir;
  auto engine = std::make_shared<EngineDriver>();
  options.before_loop = [engine](fw::App& app) { engine->enable(app); };
  return driver::run(std::move(options), engine);
}

}  // namespace app

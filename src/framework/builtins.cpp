// The framework's own page modules: events, application information, window queries.
#include "framework/app_core.h"

namespace fw::detail {

namespace {
using json = nlohmann::ordered_json;

// Gives a pointer into the call's own body, so it holds only while `inv.body` is left as it is.
// The result is nullptr when the body is raw bytes or ArgsText rather than a JSON tree, when the
// tree is no object, or when the key is missing. A key whose value is JSON null still gives a
// pointer, so callers test the value's type as well.
const json* arg(const Invoke& inv, const char* key) {
  const auto* obj = std::get_if<json>(&inv.body);
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

json rect_json(const Rect& r, bool position) {
  // nlohmann::json reads a braced list of pairs that each start with a string as an object, so
  // this gives {"x":…,"y":…} and not an array of arrays.
  if (position) return json{{"x", r.x}, {"y", r.y}};
  return json{{"width", r.width}, {"height", r.height}};
}

// One Rect holds both place and size, while the page gets them as two objects, so each area goes
// through rect_json twice. A 1920 by 1080 area at 0,0 becomes position {x:0,y:0} and size
// {width:1920,height:1080}.
json monitor_json(const Monitor& m) {
  return json{{"name", m.name},
              {"position", rect_json(m.area, true)},
              {"size", rect_json(m.area, false)},
              {"workArea", {{"position", rect_json(m.work_area, true)}, {"size", rect_json(m.work_area, false)}}},
              {"scaleFactor", m.scale_factor}};
}

// For commands with no value to report: success resolves with JSON null, and a failure rejects
// with the status's error text.
void answer(const Reply& r, const base::Status& st) {
  if (st)
    r.resolve(nullptr);
  else
    r.reject(st.error());
}
}  // namespace

// The result tells whether the name was recognised, not whether the command succeeded: a failed
// command rejects the reply and still returns true. Outside the event module, which decides for
// itself, false means the reply was not used. A new branch must therefore answer exactly once
// before it reaches a `return true`.
bool AppCore::builtin_call(std::string_view module, std::string_view cmd, Invoke& inv,
                           const std::shared_ptr<WindowRec>& rec) {
  const Reply& reply = inv.reply;
  if (module == "event") return event_call(cmd, inv, rec);
  if (module == "app") {
    if (cmd == "name")
      reply.resolve(context.info.name);
    else if (cmd == "version")
      reply.resolve(context.info.version);
    else if (cmd == "identifier")
      reply.resolve(context.info.identifier);
    else if (cmd == "bundle_type")
      reply.resolve(nullptr);
    else if (cmd == "framework_version")
      reply.resolve(std::string(FRAMEWORK_VERSION));
    else
      return false;
    return true;
  }
  if (module == "window" || module == "webview") {
    // Without a string "label" the command acts on `rec`; a label of another type, such as a
    // number, counts as none. The lookup comes before the command name is looked at, so an unknown
    // label is rejected even for a command like get_all_windows that needs no target.
    std::shared_ptr<WindowRec> target = rec;
    if (const json* l = arg(inv, "label"); l && l->is_string()) {
      target = find(l->get<std::string>());
      if (!target) {
        reply.reject("window not found");
        return true;
      }
    }
    Window w = handle(target);
    // Keeps a failed query apart from a plain "no": an error rejects the call instead of reaching
    // the page as false.
    auto boolean = [&](base::Result<bool> r) {
      if (r)
        reply.resolve(*r);
      else
        reply.reject(r.error());
    };
    if (cmd == "get_all_windows" || cmd == "get_all_webviews") {
      // Starts as an array so that the page gets [] and not null when there is nothing to list.
      json labels = json::array();
      for (auto& x : windows) labels.push_back(x->label);
      reply.resolve(labels);
    } else if (cmd == "is_visible")
      boolean(w.is_visible());
    else if (cmd == "is_focused")
      boolean(w.is_focused());
    else if (cmd == "is_minimized")
      boolean(w.is_minimized());
    else if (cmd == "is_maximized")
      boolean(w.is_maximized());
    else if (cmd == "is_fullscreen")
      boolean(w.is_fullscreen());
    else if (cmd == "is_decorated")
      boolean(w.is_decorated());
    else if (cmd == "is_resizable")
      reply.resolve(target->config.resizable);
    else if (cmd == "is_closable")
      reply.resolve(target->config.closable);
    else if (cmd == "is_maximizable")
      reply.resolve(target->config.maximizable);
    else if (cmd == "is_minimizable")
      reply.resolve(target->config.minimizable);
    else if (cmd == "is_always_on_top")
      reply.resolve(target->config.always_on_top);
    else if (cmd == "is_enabled")
      reply.resolve(true);
    else if (cmd == "title")
      reply.resolve(target->title);
    else if (cmd == "theme")
      reply.resolve("light");
    else if (cmd == "scale_factor") {
      auto f = w.scale_factor();
      // A failed query is answered with 1.0, so this command never rejects.
      reply.resolve(f ? *f : 1.0);
    } else if (cmd == "inner_size" || cmd == "outer_size" || cmd == "webview_size")
      reply.resolve(rect_json(target->geometry, false));
    else if (cmd == "inner_position" || cmd == "outer_position" || cmd == "webview_position")
      reply.resolve(rect_json(target->geometry, true));
    else if (cmd == "current_monitor") {
      auto m = w.current_monitor();
      // Two layers are tested: `m` for a query that worked, `*m` for a monitor that was found.
      // Either one missing gives the page null.
      reply.resolve(m && *m ? monitor_json(**m) : json());
    } else if (cmd == "primary_monitor") {
      // Stays JSON null when no monitor is marked primary; if several were, the last in the list
      // would win.
      json out;
      for (auto& m : backend->monitors())
        if (m.primary) out = monitor_json(m);
      reply.resolve(out);
    } else if (cmd == "available_monitors") {
      json out = json::array();
      for (auto& m : backend->monitors()) out.push_back(monitor_json(m));
      reply.resolve(out);
    } else if (cmd == "hide")
      answer(reply, w.hide());
    else if (cmd == "show")
      answer(reply, w.show());
    else if (cmd == "close")
      answer(reply, w.close());
    else if (cmd == "minimize")
      answer(reply, w.minimize());
    else if (cmd == "unminimize")
      answer(reply, w.unminimize());
    else if (cmd == "maximize")
      answer(reply, w.maximize());
    else if (cmd == "unmaximize")
      answer(reply, w.unmaximize());
    else if (cmd == "internal_toggle_maximize" || cmd == "toggle_maximize") {
      auto m = w.is_maximized();
      // A failed query counts as not maximized, so the window is then maximized. The answer
      // carries only the outcome of the second step.
      answer(reply, m && *m ? w.unmaximize() : w.maximize());
    } else if (cmd == "start_dragging")
      reply.resolve(nullptr);  // the platform moves the window
    else
      return false;
    return true;
  }
  // Puts the full name together again to compare it with the shared constant: module "__channel"
  // and command "fetch" give "plugin:__channel|fetch".
  if ("plugin:" + std::string(module) + "|" + std::string(cmd) == CHANNEL_FETCH_COMMAND) {
    reply.reject("no channel data is waiting to be fetched: channel messages reach the page whole");
    return true;
  }
  if (module == "resources" && cmd == "close") {
    reply.resolve(nullptr);
    return true;
  }
  return false;
}

}  // namespace fw::detail

// The GTK backend's test setting: what the engine test driver (docs/engine.md) observes and
// does in the real web engine. Nothing here is on unless enable() is called, and only the
// driver calls it, under TAMBLOR_TEST_DRIVER; the product never does.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.h"

namespace fw::gtk::testing {

struct Hooks {
  // One console message, uncaught exception, unhandled rejection or failed resource of a
  // page: `report` is an object with `kind` ("console", "exception", "rejection",
  // "resource-error", "csp-violation"), `text`, `url`, and for console messages `level`.
  std::function<void(const std::string& label, const nlohmann::ordered_json& report)> diagnostic;
  // An event went out to pages (`target` none: every page).
  std::function<void(const std::optional<std::string>& target, const std::string& event,
                     const nlohmann::ordered_json& payload)>
      event;
  // A page called a command (its name only: the arguments stay in the page); `binary`: over
  // the byte lane rather than the engine's message channel.
  std::function<void(const std::string& label, const std::string& cmd, bool binary)> page_call;
  // The web process of a window ended.
  std::function<void(const std::string& label, const std::string& why)> web_process_ended;
  // "http://127.0.0.1:<port>": every web profile's loads go through this proxy, and the
  // engine accepts the certificates it is shown there (those of a local test service, whose
  // authority it does not know). Empty: the engine's network is left as it is.
  std::string web_proxy;
  // False: web processes start without the byte lane, so pages use the message channel alone
  // (how a page runs where the lane's module is missing).
  bool byte_lane = true;
  // A window presented on request (a panel shown by its shortcut) asks for the keyboard focus
  // this many milliseconds late, as a loaded machine or a slow window manager gives it late:
  // a test can type into the time the focus takes to move.
  unsigned focus_delay_ms = 0;
  // A transparent window's snapshots, from which it takes its shape without a compositor, are
  // used this many milliseconds after they came, as a loaded machine's web process takes its
  // time for them.
  unsigned snapshot_delay_ms = 0;
};

// main, before the first window is built: turns the test setting on for `app` (on the GTK
// backend; false elsewhere). Every window built afterwards carries the diagnostics script in
// all of its frames, ahead of the application's own init scripts; every web profile, open or
// still to come, takes `web_proxy`.
bool enable(const App& app, Hooks hooks);

// main: runs `body`, the body of an async function, in the top-level page of `label`, and
// hands `done` its awaited return value as JSON text ("null" for undefined), or the error.
void evaluate(const App& app, std::string_view label, const std::string& body,
              std::function<void(bool ok, std::string text)> done);

// What the X server has of a window, next to what the framework recorded.
struct NativeState {
  bool mapped = false;                      // on screen
  bool active = false;                      // the toplevel has the keyboard focus
  int x = 0, y = 0, width = 0, height = 0;  // root coordinates of the frame and its size
  unsigned long xid = 0;                    // the X window (for XTest and window-manager checks)
  // The bounding box of its X shape (an empty shape: 0 by 0), none while it is not shaped.
  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Box> shape;
  // The notice shown in place of the page (Window::show_notice), as the toolkit draws it.
  struct Notice {
    std::string heading, text, action;
    bool action_focused = false;  // its button has the window's keyboard focus
  };
  std::optional<Notice> notice;
};
std::optional<NativeState> native_state(const App& app, std::string_view label);

// main: a timer on the main loop every millisecond, which notes the longest wait between two
// of its turns. The first call starts it. Answers the longest waits since the previous call,
// in milliseconds, and starts over: `wall` as the clock saw it, `held` what the application
// itself held the thread for, by work or by waiting, whatever the load of the machine: a gap in
// which the thread waited for nothing but the main loop's poll counts its processor time
// alone, any other its time outside that poll as the clock saw it, less the time it and the X
// server were queued for a processor.
struct Stalls {
  double wall = 0;
  double held = 0;
};
Stalls longest_main_thread_stall();

}  // namespace fw::gtk::testing

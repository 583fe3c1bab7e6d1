#include "bridge/main_thread.h"

namespace bridge_main {

std::optional<std::string> page_url(const fw::App&, const fw::Webview& webview, std::stop_token) {
  // Read where the caller is: a request checks its page half a dozen times, and a round trip
  // through a busy main loop for each was most of what the bridge added to its latency.
  return webview.current_url();
}

std::optional<fw::Window> find_window(const fw::App& app, std::string_view label, std::stop_token stop) {
  std::string name(label);
  auto got = call<std::optional<fw::Window>>(
      app, [app, name] { return app.get_window(name); }, stop);
  if (!got) return std::nullopt;
  return std::move(*got);
}

}  // namespace bridge_main

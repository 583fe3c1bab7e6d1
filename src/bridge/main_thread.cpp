#include "bridge/main_thread.h"

namespace bridge_main {

std::optional<std::string> page_url(const fw::App& app, const fw::Webview& webview, std::stop_token stop) {
  auto got = call<std::optional<std::string>>(
      app,
      [webview]() -> std::optional<std::string> {
        if (!webview.is_alive()) return std::nullopt;
        auto url = webview.url();
        if (!url) return std::nullopt;
        return std::move(*url);
      },
      stop);
  if (!got) return std::nullopt;
  return std::move(*got);
}

std::optional<fw::Window> find_window(const fw::App& app, std::string_view label, std::stop_token stop) {
  std::string name(label);
  auto got = call<std::optional<fw::Window>>(
      app, [app, name] { return app.get_window(name); }, stop);
  if (!got) return std::nullopt;
  return std::move(*got);
}

}  // namespace bridge_main

// Work that a bridge task needs done on the main thread (window look-ups, cookie stores),
// run there and awaited with the task's stop signal. On the main thread itself the work runs
// at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/window.h"

namespace bridge_main {

// The job's value, or nothing when the loop ended or `stop` fired before it ran.
template <class T>
std::optional<T> call(const fw::App& app, std::function<T()> job, std::stop_token stop = {}) {
  if (app.loop().is_main_thread()) return job();
  auto out = std::make_shared<std::optional<T>>();
  bool ran = app.loop().post_and_wait([out, job = std::move(job)] { *out = job(); }, stop);
  if (!ran) return std::nullopt;
  return std::move(*out);
}

// The web view's current page URL, read on the calling thread; nothing when it cannot be read.
std::optional<std::string> page_url(const fw::App& app, const fw::Webview& webview, std::stop_token stop = {});
// The window with this label, if it exists.
std::optional<fw::Window> find_window(const fw::App& app, std::string_view label, std::stop_token stop = {});

}  // namespace bridge_main

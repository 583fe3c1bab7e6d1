// Custom URL-scheme handlers. A handler runs on the main thread and may answer at once or
// later from any thread through its one-shot responder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fw {

class App;
namespace detail {
struct ResponderCore;
}

using Headers = std::vector<std::pair<std::string, std::string>>;  // in order, as sent

struct SchemeRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::vector<uint8_t> body;
};

struct SchemeResponse {
  uint16_t status = 200;
  Headers headers;
  std::string body;  // bytes
};

// any; one-shot: a second answer is ignored. Dropped without an answer, it answers status
// 500 so the web view's request never hangs.
class SchemeResponder {
 public:
  SchemeResponder() = default;
  void respond(SchemeResponse response) const;
  bool answered() const;

 private:
  friend struct detail::AppCore;
  explicit SchemeResponder(std::shared_ptr<detail::ResponderCore> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::ResponderCore> core_;
};

// How web views treat a custom scheme. The framework registers each scheme with these options
// on every profile before the profile's first page loads.
struct SchemeOptions {
  // Its pages are a secure context, as https pages are (service workers, crypto, clipboard).
  bool secure = true;
  // Pages of other origins may fetch from it under CORS; without it only its own pages can.
  bool cors_enabled = true;
};

// main: called for every request of the scheme from any web view.
using SchemeHandler = std::function<void(App& app, const std::string& webview_label, const SchemeRequest& request,
                                         SchemeResponder responder)>;

}  // namespace fw

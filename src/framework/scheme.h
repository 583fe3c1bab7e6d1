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

// main: called for every request of the scheme from any web view.
using SchemeHandler =
    std::function<void(App& app, const std::string& webview_label, const SchemeRequest& request, SchemeResponder responder)>;

}  // namespace fw

/*
 * Answers bundle requests with the origin recorded for the asking web view. The plug-in and the
 * scheme handler meet in a shared BundleOrigins: the plug-in records a label at window creation
 * and drops it at destruction, while the handler reads it per request and fills in a missing label
 * itself. config::serve_bundle_request builds the answer, which then goes to the framework's
 * responder.
 */
#include "core/bundle_scheme.h"

#include "config/assets/bundle_server.h"
#include "framework/window.h"

namespace core {

void BundleOrigins::bind(const std::string& label, std::string origin) {
  std::lock_guard lock(mu_);
  origins_[label] = std::move(origin);
}

void BundleOrigins::forget(const std::string& label) {
  std::lock_guard lock(mu_);
  origins_.erase(label);
}

std::optional<std::string> BundleOrigins::origin_of(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = origins_.find(label);
  if (it == origins_.end()) return std::nullopt;
  // A copy is returned, so the caller can go on using it after the lock is released and even after
  // the label is forgotten.
  return it->second;
}

namespace {

std::string current_origin(fw::App& app, const std::string& label) {
  if (auto webview = app.get_webview(label))
    if (auto url = webview->url(); url.ok()) return config::bundle_web_view_origin(*url);
  // Reached when the label has no web view or its address can't be read.
  return "null";
}

class BundleOriginBinder final : public fw::Plugin {
 public:
  explicit BundleOriginBinder(std::shared_ptr<BundleOrigins> origins) : origins_(std::move(origins)) {}
  std::string name() const override { return "bundle-origin"; }
  void on_window_created(fw::App&, fw::Window& window) override {
    auto url = window.webview().url();
    origins_->bind(window.label(), config::bundle_web_view_origin(url.ok() ? *url : std::string()));
  }
  void on_window_event(fw::App&, fw::Window& window, const fw::WindowEvent& event) override {
    if (event.kind == fw::WindowEventKind::Destroyed) origins_->forget(window.label());
  }

 private:
  std::shared_ptr<BundleOrigins> origins_;
};

}  // namespace

fw::SchemeHandler bundle_scheme_handler(const config::AssetMap& map, std::shared_ptr<BundleOrigins> origins) {
  // The map is captured by reference and must outlive the handler; the origins are kept alive by
  // shared ownership.
  return [&map, origins = std::move(origins)](fw::App& app, const std::string& label, const fw::SchemeRequest& request,
                                              fw::SchemeResponder responder) {
    auto origin = origins->origin_of(label);
    if (!origin) {
      origin = current_origin(app, label);
      // Storing the fallback, even "null", fixes it for later requests until the label is bound
      // again or forgotten.
      origins->bind(label, *origin);
    }
    config::BundleRequest req;
    req.method = request.method;
    req.url = request.url;
    req.web_view_origin = std::move(*origin);
    config::BundleResponse answer = config::serve_bundle_request(map, req);
    fw::SchemeResponse out;
    out.status = answer.status;
    out.headers = std::move(answer.headers);
    out.body.assign(answer.body.begin(), answer.body.end());
    responder.respond(std::move(out));
  };
}

std::unique_ptr<fw::Plugin> bundle_origin_binder(std::shared_ptr<BundleOrigins> origins) {
  return std::make_unique<BundleOriginBinder>(std::move(origins));
}

}  // namespace core

// The application on the headless backend with the product's states, the HTTPS test service
// answering for the production origin, and the bridge pointed at it through the transport
// seam. A business window "main" shows the local bundle.
//
// Every session cookie value and token the tests hand out begins with SECRET_MARK. Whatever
// the page was given (answers, errors, channel messages), every event and every line the
// application wrote on its standard error are searched for it when the application goes:
// a secret that reached any of them fails the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/json.h"
#include "bridge/commands.h"
#include "bridge/cookies.h"
#include "bridge/login.h"
#include "bridge/qualification.h"
#include "bridge/transfer_revocations.h"
#include "bridge/states.h"
#include "bridge/tasks.h"
#include "config/build_settings.h"
#include "core/app.h"
#include "core/dispatcher.h"
#include "framework/app.h"
#include "framework/headless/control.h"
#include "https_test_server.h"
#include "shell/desktop.h"
#include "startup/migration.h"
#include "startup/startup.h"
#include "test_app.h"

namespace bridge_test {

using Json = base::json::Json;
using namespace std::chrono_literals;

inline const std::string BASE = std::string(config::PRODUCTION_WEB_ORIGIN);
inline const std::string HOST = BASE.substr(BASE.find("://") + 3);
inline const std::string PAGE = "tamblor://localhost/today";
inline const std::string SECRET_MARK = "SECRET-";

// std::cerr's lines while it lives, safe to write from every thread.
class CerrCapture : public std::streambuf {
 public:
  CerrCapture() : old_(std::cerr.rdbuf(this)) {}
  ~CerrCapture() override { std::cerr.rdbuf(old_); }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    std::lock_guard lock(mu_);
    text_ += static_cast<char>(c);
    old_->sputc(static_cast<char>(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<std::size_t>(n));
    old_->sputn(s, n);
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::streambuf* old_;
};

// The application is built after the standard error is captured, and kept until the process
// ends, so that the last handle is dropped on the main thread after every bridge task is done.
class BridgeApp : public test_support::TestApp {
 public:
  explicit BridgeApp(std::vector<std::string> extra_hosts = {}) : server(std::move(extra_hosts)) {
    app = test_support::build_app();
    test_support::keep_until_exit(app);
    desktop::initialize_preferences(app);
    desktop_http::Settings s;
    s.transport = server.transport();
    http().configure(s);
    main = window("main", PAGE);
  }
  ~BridgeApp() {
    // Every bridge task ends before the test's server and folders go.
    http().revoke();
    app.state<desktop_sync::DesktopSyncState>().revoke();
    pump_until([] { return bridge_tasks::running() == 0; }, 20s);
    expect_no_secret_shown();
    for (auto& w : app.windows()) (void)w.destroy();
    app.loop().pump();
  }
  BridgeApp(const BridgeApp&) = delete;
  BridgeApp& operator=(const BridgeApp&) = delete;

  // ---- what reached the page, the events and the logs
  void saw(std::string text) {
    // A response record carries its body as an array of bytes: searched as the text it is.
    std::string body;
    auto record = Json::parse(text, nullptr, false);
    if (record.is_object() && record.contains("body") && record["body"].is_array())
      for (const auto& b : record["body"])
        if (b.is_number_unsigned()) body += static_cast<char>(b.get<unsigned>());
    std::lock_guard lock(seen_mu_);
    seen_.push_back(std::move(text));
    if (!body.empty()) seen_.push_back(std::move(body));
  }
  template <class T>
  void saw(const base::Result<T>& answer) {
    if (!answer) return saw(std::string(answer.error()));
    if constexpr (std::is_same_v<T, std::string>)
      saw(*answer);
    else if constexpr (std::is_same_v<T, fw::RawAnswer>)
      saw(answer->expanded());
    else
      saw(base::json::compact(*answer));
  }
  // A channel of a page whose messages are searched too.
  void watch_channel(const std::string& label, std::uint32_t id) { channels_.emplace_back(label, id); }
  // A page call through the dispatcher, answered (or not) within `limit`; the answer is
  // searched for secrets with the rest.
  std::optional<fw::headless::PageAnswer> call(const std::string& label, const std::string& cmd, Json args,
                                               std::chrono::seconds limit = 60s) {
    auto a = control().page_call(label, cmd, std::move(args)).wait(app, limit);
    if (a) saw(a->text);
    return a;
  }
  void expect_no_secret_shown() {
    std::vector<std::string> all;
    {
      std::lock_guard lock(seen_mu_);
      all = seen_;
    }
    for (const auto& e : control().emitted()) all.push_back(e.event + " " + base::json::compact(e.payload));
    for (const auto& [label, id] : channels_)
      for (const auto& m : control().channel_messages(label, id)) all.push_back(base::json::compact(m.message));
    all.push_back(cerr_.text());
    for (const auto& text : all)
      EXPECT_EQ(text.find(SECRET_MARK), std::string::npos) << "a secret was shown: " << text.substr(0, 300);
  }
  desktop_http::DesktopHttpState& http() { return app.state<desktop_http::DesktopHttpState>(); }
  desktop_login::DesktopLoginState& login() { return app.state<desktop_login::DesktopLoginState>(); }
  desktop_sync::DesktopSyncState& sync() { return app.state<desktop_sync::DesktopSyncState>(); }

  // Pumps the loop until `done`; answers from bridge threads arrive without a posted job, so
  // the condition is looked at every few milliseconds too.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (app.loop().spin_until(done, std::min(end, std::chrono::steady_clock::now() + 5ms))) return true;
    }
    return done();
  }

  // Runs a completion-form command on the main thread and pumps until it answers.
  template <class Answer, class Start>
  Answer await(Start&& start, std::chrono::milliseconds limit = 60s) {
    auto slot = std::make_shared<std::optional<Answer>>();
    auto mu = std::make_shared<std::mutex>();
    start([slot, mu](Answer a) {
      std::lock_guard lock(*mu);
      *slot = std::move(a);
    });
    bool done = pump_until(
        [&] {
          std::lock_guard lock(*mu);
          return slot->has_value();
        },
        limit);
    EXPECT_TRUE(done) << "the command did not answer";
    std::lock_guard lock(*mu);
    if (!slot->has_value()) return base::err("<no answer>");
    saw(**slot);
    return std::move(**slot);
  }

  // ---- the qualification
  std::uint64_t qualify(const std::string& owner = "owner-1") {
    auto g = http().qualify(owner, BASE);
    EXPECT_TRUE(g.ok());
    return g.ok() ? *g : 0;
  }
  desktop_http::Qualification current() {
    auto guard = http().inner.lock();
    return (*guard)->qualification.value_or(desktop_http::Qualification{});
  }
  // Marks the qualification verified with the identity of the store's cookies for the API.
  void verify() {
    auto cookies = store_cookies();
    auto url = *base::Url::parse(BASE + "/api/trpc");
    auto identity = desktop_http::cookie_identity(desktop_cookies::filter(std::move(cookies), url));
    auto guard = http().inner.lock();
    (*guard)->qualification->remote_auth_verified = true;
    (*guard)->qualification->cookie_identity = identity;
  }

  // ---- the cookie store (main thread)
  void set_cookie(fw::Cookie c) {
    bool done = false;
    main.webview().cookies().set(std::move(c), [&](base::Status s) {
      EXPECT_TRUE(s.ok());
      done = true;
    });
    pump_until([&] { return done; });
  }
  void session_cookie(const std::string& value, const std::string& name = "__Secure-better-auth.session_token") {
    fw::Cookie c;
    c.name = name;
    c.value = value;
    c.domain = HOST;
    c.secure = true;
    c.http_only = true;
    set_cookie(std::move(c));
  }
  desktop_cookies::CookieList store_cookies() {
    std::optional<std::vector<fw::Cookie>> got;
    main.webview().cookies().get_all(
        [&](base::Result<std::vector<fw::Cookie>> r) { got = r.ok() ? *r : std::vector<fw::Cookie>{}; });
    pump_until([&] { return got.has_value(); });
    desktop_cookies::CookieList out;
    for (auto& c : got.value_or(std::vector<fw::Cookie>{})) out.push_back(desktop_cookies::from_native(c));
    return out;
  }
  std::optional<std::string> cookie_value(const std::string& name) {
    for (auto& c : store_cookies())
      if (c.name == name) return c.value;
    return std::nullopt;
  }

  // ---- bridged requests
  desktop_bridge::EncodedAnswer request(desktop_http::DesktopHttpRequest r, fw::Window* from = nullptr,
                                        std::chrono::milliseconds limit = 60s) {
    fw::Window w = from ? *from : main;
    return await<desktop_bridge::EncodedAnswer>(
        [&](desktop_bridge::EncodedDone done) {
          desktop_bridge::desktop_http_request(app, w, std::move(r), std::move(done));
        },
        limit);
  }

  CerrCapture cerr_;
  test_support::HttpsTestServer server;
  fw::Window main;

 private:
  std::mutex seen_mu_;
  std::vector<std::string> seen_;
  std::vector<std::pair<std::string, std::uint32_t>> channels_;
};

inline desktop_http::DesktopHttpRequest make_request(std::uint64_t generation, std::string path,
                                                     std::string method = "GET", std::string id = "r1") {
  desktop_http::DesktopHttpRequest r;
  r.request_id = std::move(id);
  r.generation = generation;
  r.path = std::move(path);
  r.method = std::move(method);
  return r;
}

// A scripted answer: status, headers in order, body.
inline test_support::Response reply(int status, std::vector<std::pair<std::string, std::string>> headers,
                                    std::string body) {
  test_support::Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

inline Json answer_json(const desktop_bridge::EncodedAnswer& a) { return a.ok() ? Json::parse(a->expanded()) : Json(); }

inline std::string error_of(const desktop_bridge::EncodedAnswer& a) { return a.ok() ? "<ok>" : a.error(); }
inline std::string error_of(const desktop_bridge::JsonAnswer& a) { return a.ok() ? "<ok>" : a.error(); }

}  // namespace bridge_test

// The GTK backend with the real toolkit and the real web engine, on the private X server and
// session bus that xvfb_run.sh gives the suite. Pages run the real page script; what they see
// comes back through the bridge as calls of their own.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#undef Status
#undef None
#undef Bool
#undef True
#undef False

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gio/gio.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "config/app_context.h"
#include "core/app.h"
#include "framework/app.h"
#include "framework/cookies.h"
#include "framework/desktop_platform.h"
#include "framework/gtk/gtk.h"
#include "framework/plugins.h"
#include "framework/window.h"
#include "shell/desktop.h"
#include "startup/startup.h"

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Generous for a loaded machine: the first page of a run starts a web process.
constexpr auto WAIT = 30s;

class ListenOnly final : public fw::PluginGate {
 public:
  base::Status allow(const fw::PluginCall& call) override {
    if (call.command == "plugin:event|listen" || call.command == "plugin:event|unlisten") return {};
    return base::err("refused: " + call.command);
  }
};

// A page served under the test's own scheme.
struct Served {
  uint16_t status = 200;
  fw::Headers headers;
  std::string body;
};

// One application on the GTK backend with the pages it serves and the calls its pages made.
// A call's arguments as a tree: a text's byte views in it as the arrays of numbers they hold.
json args_of(const fw::InvokeBody& body) {
  if (const auto* tree = std::get_if<json>(&body)) return *tree;
  const auto* text = std::get_if<fw::ArgsText>(&body);
  if (!text) return json();
  json args = json::parse(text->text());
  std::function<void(json&)> put = [&](json& v) {
    if (const auto* part = v.is_string() ? text->parts().find(v.dump()) : nullptr)
      v = json(std::vector<int>(part->begin(), part->end()));
    else if (v.is_structured())
      for (auto& member : v) put(member);
  };
  put(args);
  return args;
}

struct GtkApp {
  std::map<std::string, Served> pages;  // by URL path
  std::vector<std::string> scheme_paths;
  std::vector<std::pair<std::string, json>> calls;  // command, arguments
  std::vector<std::pair<std::string, fw::ShortcutState>> shortcuts;
  // Runs after a shortcut's event is recorded, where a test has the shell act on it.
  std::function<void(fw::App&, const fw::Shortcut&, fw::ShortcutState)> on_shortcut;
  // The product's own context in place of the test's, where a test runs the shell.
  std::function<fw::Context()> context;
  fw::App app;

  // Its windows go with it, and with them the handles of the application that their handlers
  // keep, so the application ends here: no page, key grab or queued job of it reaches a later
  // test, whose handlers it would call.
  ~GtkApp() {
    if (!app) return;
    for (auto& w : app.windows()) (void)w.destroy();
    app.loop().pump();
  }

  bool build(std::function<void(fw::AppBuilder&)> more = {}) {
    fw::AppBuilder b = fw::gtk::builder();
    b.register_uri_scheme(
        "tgtest", [this](fw::App&, const std::string&, const fw::SchemeRequest& req, fw::SchemeResponder responder) {
          auto path = req.url.substr(req.url.find("localhost") + 9);
          scheme_paths.push_back(path);
          auto it = pages.find(path);
          Served s = it == pages.end() ? Served{404, {{"Content-Type", "text/plain"}}, "missing"} : it->second;
          // Answered from another thread, later, as a handler reading a file would.
          std::thread([responder, s] { responder.respond(fw::SchemeResponse{s.status, s.headers, s.body}); }).detach();
        });
    b.invoke_handler([this](fw::Invoke&& inv) {
      json args = args_of(inv.body);
      calls.emplace_back(inv.cmd, args);
      if (inv.cmd == "drop") return true;  // the reply goes unanswered
      if (inv.cmd == "stream") {
        auto ch = inv.webview.channel(args["channel"]);
        if (!ch) {
          inv.reply.reject(ch.error());
          return true;
        }
        for (int i = 0; i < 3; ++i) ch->send(json{{"n", i}});
        inv.reply.resolve(nullptr);
        return true;
      }
      if (inv.cmd == "sink") {
        inv.reply.resolve(nullptr);
        return true;
      }
      if (inv.cmd == "bytes") {  // n bytes 0, 1, …, 255, 0, … beside the answer's JSON
        std::string bytes(args.value("n", std::size_t{0}), '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 256);
        fw::RawAnswer answer{R"({"bytes":null,"nested":{"body":null}})", {}};
        answer.bytes.push_back(fw::AnswerBytes{{"bytes"}, bytes});
        answer.bytes.push_back(fw::AnswerBytes{{"nested", "body"}, bytes});
        inv.reply.resolve_raw(std::move(answer));
        return true;
      }
      inv.reply.resolve(args);
      return true;
    });
    b.plugin(fw::global_shortcut([this](fw::App& a, const fw::Shortcut& s, const fw::ShortcutEvent& e) {
      shortcuts.emplace_back(s.to_string(), e.state);
      if (on_shortcut) on_shortcut(a, s, e.state);
    }));
    if (more) more(b);
    fw::Context ctx;
    if (context) {
      ctx = context();
    } else {
      ctx.info = fw::AppInfo{"Tamblor GTK test", "0.0.0", "test.tamblor.gtk"};
      ctx.plugin_gate = std::make_shared<ListenOnly>();
      // The commands that take bytes, as the product's byte commands do: their arguments
      // come as text with the byte views beside it.
      ctx.args_as_text = [](std::string_view cmd) { return cmd == "echo" || cmd == "sink"; };
      ctx.takes_byte_views = ctx.args_as_text;
    }
    auto built = b.build(std::move(ctx));
    if (!built) {
      ADD_FAILURE() << built.error();
      return false;
    }
    app = *built;
    return true;
  }

  bool spin(const std::function<bool()>& done) { return app.loop().spin_until(done, fw::Clock::now() + WAIT); }

  std::optional<json> call(const std::string& cmd) const {
    for (auto& [c, args] : calls)
      if (c == cmd) return args;
    return std::nullopt;
  }
  bool wait_call(const std::string& cmd) {
    return spin([&] { return call(cmd).has_value(); });
  }
};

class GtkBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto st = fw::gtk::available(); !st) GTEST_SKIP() << st.error();
    home_ = std::filesystem::temp_directory_path() / ("tamblor-gtk-" + std::to_string(getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  std::filesystem::path home_;
};

fw::WindowConfig window(std::string label, std::string url) {
  fw::WindowConfig c;
  c.label = std::move(label);
  c.url = std::move(url);
  c.width = 640;
  c.height = 400;
  c.x = 100;
  c.y = 120;
  return c;
}

TEST_F(GtkBackend, WindowOpensWhereAskedAndReportsWhatTheServerApplied) {
  GtkApp t;
  ASSERT_TRUE(t.build());
  auto mons = t.app.monitors();
  ASSERT_FALSE(mons.empty());
  EXPECT_TRUE(mons.front().primary);
  EXPECT_EQ(mons.front().area, (fw::Rect{0, 0, 1280, 800}));

  auto w = t.app.build_window(window("main", "about:blank"));
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(t.spin([&] {
    auto v = w->is_visible();
    auto g = w->geometry();
    return v && *v && g && *g == fw::Rect{100, 120, 640, 400};
  })) << "the window was not mapped where it was asked to be";

  // A later request is reported once the server has applied it.
  ASSERT_TRUE(w->set_size(500, 300));
  ASSERT_TRUE(w->set_position(40, 50));
  EXPECT_TRUE(t.spin([&] {
    auto g = w->geometry();
    return g && *g == fw::Rect{40, 50, 500, 300};
  }));
  ASSERT_TRUE(w->hide());
  EXPECT_TRUE(t.spin([&] {
    auto v = w->is_visible();
    return v && !*v;
  }));
}

// The bundle's kind of page: a scheme answered later from another thread, with a CSP that
// allows only inline script. The page script reaches the native side, gets answers, a
// rejection for a dropped reply, a channel's messages and an event.
TEST_F(GtkBackend, SchemePageTalksThroughTheBridgeUnderItsCsp) {
  GtkApp t;
  const std::string csp = "default-src 'none'; script-src 'unsafe-inline'";
  t.pages["/index.html"] = Served{200,
                                  {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Security-Policy", csp}},
                                  R"(<!doctype html><html><body><h1>bridge</h1>
<script src="tgtest://localhost/forbidden.js"></script>
<script>
const T = window.__TAMBLOR_INTERNALS__;
document.addEventListener('securitypolicyviolation', e => T.invoke('violation', {directive: e.violatedDirective}));
(async () => {
  const echoed = await T.invoke('echo', {n: 41, s: 'caf\u00e9 \u2028'});
  let dropped = null;
  try { await T.invoke('drop', {}); } catch (e) { dropped = String(e); }
  const got = [];
  const ch = new T.Channel(m => got.push(m.n));
  await T.invoke('stream', {channel: ch});
  await new Promise(r => { const t = setInterval(() => { if (ch.closed) { clearInterval(t); r(); } }, 5); });
  await T.listen('ping', ev => T.invoke('pong', ev.payload));
  await T.invoke('result', {echoed, dropped, got, type: document.contentType, inline: true});
})().catch(e => T.invoke('result', {error: String(e)}));
</script></body></html>)"};
  t.pages["/forbidden.js"] =
      Served{200, {{"Content-Type", "text/javascript"}}, "window.__TAMBLOR_INTERNALS__.invoke('forbidden', {});"};
  ASSERT_TRUE(t.build());
  auto w = t.app.build_window(window("main", "tgtest://localhost/index.html"));
  ASSERT_TRUE(w) << w.error();

  ASSERT_TRUE(t.wait_call("result")) << "the page never reported";
  json r = *t.call("result");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["echoed"], (json{{"n", 41}, {"s", "caf\u00e9 \u2028"}}));
  EXPECT_EQ(r["dropped"], "Command drop ended without an answer");
  EXPECT_EQ(r["got"], (json{0, 1, 2}));
  EXPECT_EQ(r["type"], "text/html");
  // The policy reached the page: the external script was refused, not run.
  ASSERT_TRUE(t.wait_call("violation"));
  EXPECT_EQ((*t.call("violation"))["directive"].get<std::string>().rfind("script-src", 0), 0u) << *t.call("violation");
  EXPECT_FALSE(t.call("forbidden"));

  t.app.emit_to("main", "ping", json{{"hello", "page"}});
  ASSERT_TRUE(t.wait_call("pong"));
  EXPECT_EQ(*t.call("pong"), (json{{"hello", "page"}}));
}

// Byte views and arrays of numbers reach the native side as the same bytes, and byte answers
// reach the page as arrays of numbers, in the engine itself. The page also times a 256 KiB
// chunk each way (printed, not asserted: the machine is shared).
TEST_F(GtkBackend, ByteViewsAndArraysCarryTheSameBytesBothWays) {
  GtkApp t;
  t.pages["/bytes.html"] = Served{200, {{"Content-Type", "text/html; charset=utf-8"}}, R"(<!doctype html><script>
const T = window.__TAMBLOR_INTERNALS__;
const sequence = n => { const u = new Uint8Array(n); for (let i = 0; i < n; i++) u[i] = i % 256; return u; };
const same = (a, u) => Array.isArray(a) && a.length === u.length && a.every((b, i) => b === u[i]);
(async () => {
  const rows = [];
  for (const n of [0, 1, 262144]) {
    const u = sequence(n);
    // A view into a larger buffer, as the web modules' slices are.
    const wide = new Uint8Array(n + 7); wide.set(u, 3);
    await T.invoke('echo', {form: 'view', n, bytes: u, nested: {body: wide.subarray(3, 3 + n)}});
    await T.invoke('echo', {form: 'array', n, bytes: Array.from(u), nested: {body: Array.from(u)}});
    const answer = await T.invoke('bytes', {n});
    // Asked for as byte views, the same answer's bytes come as Uint8Arrays.
    const views = await T.invoke('bytes', {n}, {byteViews: true});
    const sameView = (v) => v instanceof Uint8Array && v.length === u.length && v.every((b, i) => b === u[i]);
    rows.push({n, answer: same(answer.bytes, u) && same(answer.nested.body, u), views: sameView(views.bytes) && sameView(views.nested.body)});
  }
  // A page string that looks like a byte reference stays a string.
  await T.invoke('echo', {form: 'clash', n: 1, bytes: new Uint8Array([7]), text: '__BYTES__:0'});
  const chunk = sequence(262144);
  const time = async (f) => { await f(); const t0 = performance.now(); for (let i = 0; i < 5; i++) await f(); return (performance.now() - t0) / 5; };
  const timings = {
    upView: await time(() => T.invoke('sink', {bytes: chunk})),
    upArray: await time(() => T.invoke('sink', {bytes: Array.from(chunk)})),
    down: await time(() => T.invoke('bytes', {n: 262144})),
  };
  // The page-side pieces alone: the compact forms and the arrays built from them.
  const sync = f => time(async () => f());
  let b64 = '';
  const fromCodes = () => { let s = ''; for (let i = 0; i < chunk.length; i += 0x8000) s += String.fromCharCode.apply(null, chunk.subarray(i, i + 0x8000)); return s; };
  const pieces = {
    toBase64: typeof chunk.toBase64 === 'function' ? await sync(() => { b64 = chunk.toBase64(); }) : -1,
    btoa: await sync(() => { b64 = btoa(fromCodes()); }),
    fromBase64Loop: typeof Uint8Array.fromBase64 === 'function' ? await sync(() => { const u = Uint8Array.fromBase64(b64); const a = new Array(u.length); for (let i = 0; i < u.length; i++) a[i] = u[i]; }) : -1,
    atobLoop: await sync(() => { const s = atob(b64); const a = new Array(s.length); for (let i = 0; i < s.length; i++) a[i] = s.charCodeAt(i); }),
    stringify: await sync(() => JSON.stringify(Array.from(chunk))),
  };
  timings.pieces = pieces;
  await T.invoke('result', {rows, timings});
})().catch(e => T.invoke('result', {error: String(e)}));
</script>)"};
  ASSERT_TRUE(t.build());
  auto w = t.app.build_window(window("main", "tgtest://localhost/bytes.html"));
  ASSERT_TRUE(w) << w.error();
  // Longer than other waits: the page moves some ten megabytes each way on a loaded machine.
  ASSERT_TRUE(t.app.loop().spin_until([&] { return t.call("result").has_value(); },
                                      fw::Clock::now() + std::chrono::seconds(150)))
      << "the page never reported";
  json r = *t.call("result");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  for (const auto& row : r["rows"]) {
    EXPECT_TRUE(row["answer"].get<bool>()) << row.dump();
    EXPECT_TRUE(row["views"].get<bool>()) << row.dump();
  }
  std::map<std::pair<std::string, std::size_t>, json> echoed;
  for (auto& [cmd, args] : t.calls)
    if (cmd == "echo") echoed[{args["form"].get<std::string>(), args["n"].get<std::size_t>()}] = args;
  for (std::size_t n : {0u, 1u, 262144u}) {
    json expected = json::array();
    for (std::size_t i = 0; i < n; ++i) expected.push_back(i % 256);
    const json& view = echoed[{"view", n}];
    const json& array = echoed[{"array", n}];
    EXPECT_EQ(view["bytes"], expected) << n;
    EXPECT_EQ(view["nested"]["body"], expected) << n;
    EXPECT_EQ(array["bytes"], view["bytes"]) << n;
    EXPECT_EQ(array["nested"]["body"], view["nested"]["body"]) << n;
  }
  const json& clash = echoed[{"clash", 1}];
  EXPECT_EQ(clash["bytes"], (json{7}));
  EXPECT_EQ(clash["text"], "__BYTES__:0");
  std::printf("256 KiB chunk in WebKit, ms per call: up as a view %.2f, up as an array %.2f, down %.2f\n",
              r["timings"]["upView"].get<double>(), r["timings"]["upArray"].get<double>(),
              r["timings"]["down"].get<double>());
  std::printf("page-side pieces, ms: %s\n", r["timings"]["pieces"].dump().c_str());
}

// An event sent to every page right after a window is built (the quick-add panel's first
// showing) finds no page yet, only the engine's empty document: it waits for the page and
// fails nowhere, and the page's bridge works as ever.
TEST_F(GtkBackend, AnEventForAPageNotYetLoadedFailsNowhere) {
  GtkApp t;
  t.pages["/late.html"] = Served{200, {{"Content-Type", "text/html"}}, R"(<!doctype html><script>
const T = window.__TAMBLOR_INTERNALS__;
T.listen('ping', ev => T.invoke('pong', ev.payload)).then(() => T.invoke('ready', {}));
</script>)"};
  ASSERT_TRUE(t.build());
  ::testing::internal::CaptureStderr();
  auto w = t.app.build_window(window("main", "tgtest://localhost/late.html"));
  ASSERT_TRUE(w) << w.error();
  t.app.emit("early", json{{"n", 1}});
  const bool ready = t.wait_call("ready");
  t.app.emit("ping", json{{"n", 2}});
  const bool ponged = t.wait_call("pong");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ready && ponged);
  EXPECT_EQ(*t.call("pong"), (json{{"n", 2}}));
  EXPECT_EQ(err.find("failed"), std::string::npos) << err;
}

// A message posted past the page script with another key reaches no handler; the page's own
// calls go on working.
TEST_F(GtkBackend, ForgedKeyReachesNoHandler) {
  GtkApp t;
  t.pages["/index.html"] = Served{200, {{"Content-Type", "text/html"}}, R"(<!doctype html><script>
// With the byte lane the engine's channel is not there at all.
const channel = window.webkit.messageHandlers.tamblor;
if (channel) channel.postMessage(JSON.stringify({kind: 'invoke', id: 'forged-1', cmd: 'forged', key: 'f00', args: {}}));
window.__TAMBLOR_INTERNALS__.invoke('echo', {}).then(() => window.__TAMBLOR_INTERNALS__.invoke('done', {}));
</script>)"};
  ASSERT_TRUE(t.build());
  auto w = t.app.build_window(window("main", "tgtest://localhost/index.html"));
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(t.wait_call("done"));
  EXPECT_FALSE(t.call("forged"));
}

// A loopback HTTP server that records each request's head and sets one cookie.
class CookieServer {
 public:
  CookieServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CookieServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::optional<std::string> head_for(const std::string& path) const {
    std::lock_guard lock(mu_);
    for (auto& h : heads_)
      if (h.rfind("GET " + path + " ", 0) == 0) return h;
    return std::nullopt;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 5000) <= 0) break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, std::size_t(n));
      }
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      const std::string body = "<!doctype html><title>cookies</title>";
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nSet-Cookie: from_server=s1; Path=/\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, reply.data(), reply.size());
      close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

bool has_cookie(const std::vector<fw::Cookie>& list, const std::string& name, const std::string& value) {
  for (auto& c : list)
    if (c.name == name && c.value == value) return true;
  return false;
}

TEST_F(GtkBackend, CookiesWrittenReachRequestsAndIncognitoSharesNone) {
  CookieServer server;
  GtkApp t;
  ASSERT_TRUE(t.build());
  auto w = t.app.build_window(window("main", "about:blank"));
  ASSERT_TRUE(w) << w.error();
  fw::CookieStore& store = w->webview().cookies();

  auto set = [&](fw::CookieStore& s, fw::Cookie c) {
    std::optional<base::Status> st;
    s.set(std::move(c), [&](base::Status r) { st = std::move(r); });
    EXPECT_TRUE(t.spin([&] { return st.has_value(); }));
    return st && *st;
  };
  auto list = [&](fw::CookieStore& s, std::optional<std::string> url) {
    std::optional<base::Result<std::vector<fw::Cookie>>> got;
    auto done = [&](base::Result<std::vector<fw::Cookie>> r) { got = std::move(r); };
    if (url)
      s.get_for_url(*url, done);
    else
      s.get_all(done);
    EXPECT_TRUE(t.spin([&] { return got.has_value(); }));
    return got && *got ? **got : std::vector<fw::Cookie>{};
  };

  fw::Cookie c;
  c.name = "from_store";
  c.value = "v1";
  c.domain = "127.0.0.1";
  c.path = "/";
  c.expiry = fw::CookieExpiry::at;
  c.expires_unix = 4102444800;  // 2100
  ASSERT_TRUE(set(store, c));

  ASSERT_TRUE(w->webview().navigate(server.url("/page")));
  ASSERT_TRUE(t.spin([&] { return server.head_for("/page").has_value(); }));
  EXPECT_NE(server.head_for("/page")->find("from_store=v1"), std::string::npos) << *server.head_for("/page");

  // The server's cookie comes back through the store, with the written one as it was set.
  std::vector<fw::Cookie> cookies;
  ASSERT_TRUE(t.spin([&] {
    cookies = list(store, server.url("/"));
    return has_cookie(cookies, "from_server", "s1");
  }));
  ASSERT_TRUE(has_cookie(cookies, "from_store", "v1"));
  for (auto& k : cookies) {
    if (k.name == "from_store") {
      EXPECT_EQ(k.expires_unix, c.expires_unix);
    }
  }

  std::optional<base::Status> removed;
  store.remove("from_store", "127.0.0.1", "/", [&](base::Status st) { removed = std::move(st); });
  ASSERT_TRUE(t.spin([&] { return removed.has_value(); }));
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(has_cookie(list(store, std::nullopt), "from_store", "v1"));

  // Errors answer later, as the engine's answers do.
  std::optional<base::Result<std::vector<fw::Cookie>>> bad;
  store.get_for_url("not a url", [&](base::Result<std::vector<fw::Cookie>> r) { bad = std::move(r); });
  EXPECT_FALSE(bad.has_value());
  ASSERT_TRUE(t.spin([&] { return bad.has_value(); }));
  EXPECT_FALSE(*bad);

  // An incognito window has a store of its own: it sends and sees none of the others.
  auto cfg = window("private", "about:blank");
  cfg.incognito = true;
  auto p = t.app.build_window(cfg);
  ASSERT_TRUE(p) << p.error();
  fw::CookieStore& own = p->webview().cookies();
  EXPECT_NE(&own, &store);
  EXPECT_TRUE(list(own, std::nullopt).empty());
  ASSERT_TRUE(p->webview().navigate(server.url("/private")));
  ASSERT_TRUE(t.spin([&] { return server.head_for("/private").has_value(); }));
  EXPECT_EQ(server.head_for("/private")->find("from_server"), std::string::npos) << *server.head_for("/private");
}

// Global shortcuts: keys sent through XTest reach the handler once pressed and once released;
// a key another client grabbed first is refused at registration.
TEST_F(GtkBackend, ShortcutsGrabKeysAndRefuseTakenOnes) {
  GtkApp t;
  ASSERT_TRUE(t.build());
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode j = XKeysymToKeycode(other, XK_j);
  XGrabKey(other, j, ControlMask | Mod1Mask, DefaultRootWindow(other), 0, GrabModeAsync, GrabModeAsync);
  XSync(other, 0);

  auto taken = t.app.global_shortcuts().register_shortcut(*fw::Shortcut::parse("Ctrl+Alt+J"));
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("already taken"), std::string::npos) << taken.error();
  ASSERT_TRUE(t.app.global_shortcuts().register_shortcut(*fw::Shortcut::parse("Ctrl+Alt+K")));

  auto key = [&](KeySym sym, bool down) { XTestFakeKeyEvent(other, XKeysymToKeycode(other, sym), down ? 1 : 0, 0); };
  key(XK_Control_L, true);
  key(XK_Alt_L, true);
  key(XK_k, true);
  key(XK_k, false);
  key(XK_Alt_L, false);
  key(XK_Control_L, false);
  XSync(other, 0);
  ASSERT_TRUE(t.spin([&] { return t.shortcuts.size() >= 2; }));
  const std::string name = fw::Shortcut::parse("Ctrl+Alt+K")->to_string();
  EXPECT_EQ(t.shortcuts[0], (std::pair{name, fw::ShortcutState::Pressed}));
  EXPECT_EQ(t.shortcuts[1], (std::pair{name, fw::ShortcutState::Released}));
  XCloseDisplay(other);
}

}  // namespace

namespace {

// A connection of the test's own to the private session bus, as another program has.
GDBusConnection* own_bus_connection() {
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* bus =
      g_dbus_connection_new_for_address_sync(address,
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, nullptr);
  g_free(address);
  return bus;
}

bool own_name(GDBusConnection* bus, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  return r != nullptr;
}

// The desktop's notification service, played by the test on the private bus over a
// connection of its own: it records what it is sent and emits the signals a user causes.
class FakeNotificationService {
 public:
  FakeNotificationService() {
    bus_ = own_bus_connection();
    static const char* xml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
        "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeNotificationService::call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info_->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    own_name(bus_, "org.freedesktop.Notifications");
  }
  ~FakeNotificationService() {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(info_);
  }
  struct Shown {
    guint32 id;
    std::string app, title, body;
  };
  std::vector<Shown> shown;

  void emit(const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  signal, params, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  static void call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                   GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotificationService*>(data);
    if (g_strcmp0(method, "Notify") != 0)
      return g_dbus_method_invocation_return_dbus_error(invocation, "x.Error", "no");
    const char *app = nullptr, *title = nullptr, *body = nullptr;
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, nullptr, &title, &body, nullptr, nullptr, nullptr);
    const guint32 id = ++self->next_;
    self->shown.push_back(Shown{id, app, title, body});
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint32 next_ = 0;
};

class RecordingDelegate final : public fw::NotificationDelegate {
 public:
  void will_present(const std::string&, std::function<void(uint32_t)> done) override { done(0); }
  void did_receive(const std::string& action, const std::string& identifier, std::function<void()> done) override {
    received.emplace_back(action, identifier);
    done();
  }
  std::vector<std::pair<std::string, std::string>> received;
};

TEST_F(GtkBackend, NotificationsGoToTheServiceAndItsSignalsBecomeClicks) {
  GtkApp t;
  ASSERT_TRUE(t.build());
  fw::NotificationCenter* centre = fw::desktop(t.app).notification_center();
  ASSERT_NE(centre, nullptr);
  EXPECT_FALSE(t.app.supports(fw::Capability::NotificationPermission));
  auto delegate = std::make_shared<RecordingDelegate>();
  centre->set_delegate(delegate);
  auto add = [&](const std::string& id, const std::string& title) {
    std::optional<std::optional<std::string>> outcome;
    centre->add(id, fw::NotificationContent{title, "body of " + title, false},
                [&](std::optional<std::string> error) { outcome = std::move(error); });
    EXPECT_TRUE(t.spin([&] { return outcome.has_value(); }));
    return outcome ? *outcome : std::optional<std::string>("no answer");
  };

  // No service on the bus yet: the failure is the answer, not a silent success.
  EXPECT_TRUE(add("none", "unseen").has_value());

  FakeNotificationService service;
  ASSERT_EQ(add("note-1", "first"), std::nullopt);
  ASSERT_EQ(add("note-2", "second"), std::nullopt);
  ASSERT_EQ(add("note-3", "third"), std::nullopt);
  ASSERT_EQ(service.shown.size(), 3u);
  EXPECT_EQ(service.shown[0].app, "Tamblor GTK test");
  EXPECT_EQ(service.shown[0].title, "first");
  EXPECT_EQ(service.shown[0].body, "body of first");

  service.emit("ActionInvoked", g_variant_new("(us)", service.shown[0].id, "default"));
  service.emit("NotificationClosed", g_variant_new("(uu)", service.shown[1].id, 1u));  // expired: no click
  service.emit("NotificationClosed", g_variant_new("(uu)", service.shown[2].id, 2u));  // dismissed
  ASSERT_TRUE(t.spin([&] { return delegate->received.size() >= 2; }));
  EXPECT_EQ(delegate->received[0], (std::pair{std::string(fw::DEFAULT_ACTION), std::string("note-1")}));
  EXPECT_EQ(delegate->received[1], (std::pair{std::string(fw::DISMISS_ACTION), std::string("note-3")}));
}

}  // namespace

namespace {

// The desktop's StatusNotifier host, played by the test on a connection of its own: it takes
// the items' registrations and calls them as a host does.
class FakeHost {
 public:
  FakeHost() {
    bus_ = own_bus_connection();
    info_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'><method name='RegisterStatusNotifierItem'>"
        "<arg type='s' direction='in'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeHost::on_register, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    owned = own_name(bus_, "org.kde.StatusNotifierWatcher");
  }
  ~FakeHost() {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(info_);
  }

  // An asynchronous call, so the application's loop can answer it; the reply (or the error)
  // lands in `out`.
  struct Reply {
    bool done = false;
    GVariant* value = nullptr;
    std::string error;
    ~Reply() {
      if (value) g_variant_unref(value);
    }
  };
  void call(const std::string& path, const char* iface, const char* method, GVariant* params, Reply& out) {
    g_dbus_connection_call(
        bus_, registered.at(0).c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* r = static_cast<Reply*>(data);
          GError* e = nullptr;
          r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
          if (e) {
            r->error = e->message;
            g_error_free(e);
          }
          r->done = true;
        },
        &out);
  }

  bool owned = false;
  std::vector<std::string> registered;

 private:
  static void on_register(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                          GDBusMethodInvocation* invocation, gpointer data) {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    static_cast<FakeHost*>(data)->registered.push_back(service);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
};

TEST_F(GtkBackend, TrayItemRegistersWithTheHostAndItsActivationIsALeftClick) {
  GtkApp t;
  ASSERT_TRUE(t.build());
  FakeHost host;
  ASSERT_TRUE(host.owned);
  auto& registered = host.registered;

  std::vector<fw::TrayEvent> events;
  static const uint8_t pixels[4 * 4 * 4] = {};
  fw::TrayIconSpec spec;
  spec.id = "main";
  spec.tooltip = "Tamblor";
  spec.menu = {fw::MenuItem::normal("open", "Open")};
  spec.menu_on_left_click = false;
  spec.rgba = pixels;
  spec.width = 4;
  spec.height = 4;
  spec.on_event = [&](fw::App&, const fw::TrayEvent& e) { events.push_back(e); };
  EXPECT_TRUE(t.app.supports(fw::Capability::TrayLeftClick));
  ASSERT_TRUE(fw::desktop(t.app).build_tray(std::move(spec)));
  ASSERT_TRUE(t.spin([&] { return !registered.empty(); }));

  FakeHost::Reply activated;
  host.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 300, 12), activated);
  ASSERT_TRUE(t.spin([&] { return activated.done && events.size() >= 2; }));
  EXPECT_EQ(events[0].button, fw::MouseButton::Left);
  EXPECT_EQ(events[0].state, fw::ButtonState::Pressed);
  EXPECT_EQ(events[1].state, fw::ButtonState::Released);
  EXPECT_EQ(events[1].x, 300);
  EXPECT_EQ(events[1].y, 12);
}

}  // namespace

namespace {

// A DBusMenu layout, (ia{sv}av), as one line: "id:label" per item, "---" for a separator, a
// submenu's children in brackets, "(off)" on a disabled item.
std::string describe(GVariant* node) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  std::string out;
  const char* type = nullptr;
  const char* label = nullptr;
  gboolean enabled = TRUE;
  if (g_variant_lookup(props, "type", "&s", &type) && g_strcmp0(type, "separator") == 0) {
    out = std::to_string(id) + ":---";
  } else if (id != 0) {
    out = std::to_string(id) + ":" + (g_variant_lookup(props, "label", "&s", &label) ? label : "?");
    if (g_variant_lookup(props, "enabled", "b", &enabled) && !enabled) out += "(off)";
  }
  if (g_variant_n_children(children) > 0) {
    std::string inner;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      inner += (inner.empty() ? "" : " ") + describe(child);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    out += id == 0 ? inner : "[" + inner + "]";
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

// The tray icon's menu as the host reads it: the Menu property's object, its whole layout.
struct HostMenu {
  std::string path;
  std::string layout;
};
std::optional<HostMenu> read_menu(GtkApp& t, FakeHost& host) {
  if (!t.spin([&] { return !host.registered.empty(); })) return std::nullopt;
  FakeHost::Reply property;
  host.call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), property);
  if (!t.spin([&] { return property.done; }) || !property.value) return std::nullopt;
  GVariant* boxed = nullptr;
  g_variant_get(property.value, "(v)", &boxed);
  HostMenu menu{g_variant_get_string(boxed, nullptr), ""};
  g_variant_unref(boxed);
  FakeHost::Reply layout;
  host.call(menu.path, "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), layout);
  if (!t.spin([&] { return layout.done; }) || !layout.value) return std::nullopt;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout.value, "(u@(ia{sv}av))", &revision, &root);
  menu.layout = describe(root);
  g_variant_unref(root);
  return menu;
}

GVariant* clicked(gint32 id, const char* event = "clicked") {
  return g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u);
}

// The host shows the exported menu itself: its layout keeps the items' order, kinds and
// states, and a click runs the item it names, no other.
TEST_F(GtkBackend, TrayMenuIsExportedOverDbusMenuAndClicksRunItsItems) {
  GtkApp t;
  ASSERT_TRUE(t.build());
  FakeHost host;
  ASSERT_TRUE(host.owned);
  std::vector<std::string> chosen;
  fw::TrayIconSpec spec;
  spec.id = "main";
  auto off = fw::MenuItem::normal("off", "Off");
  off.enabled = false;
  spec.menu = {fw::MenuItem::normal("save", "Save_as"),
               fw::MenuItem::separator(),
               off,
               fw::MenuItem::submenu("More", {fw::MenuItem::normal("deep", "Deep")}),
               fw::MenuItem::standard("copy"),
               fw::MenuItem::standard("quit")};
  spec.on_menu = [&](fw::App&, const std::string& id) { chosen.push_back(id); };
  ASSERT_TRUE(fw::desktop(t.app).build_tray(std::move(spec)));

  auto menu = read_menu(t, host);
  ASSERT_TRUE(menu);
  EXPECT_NE(menu->path, "/NO_DBUSMENU");
  // The underscore is the protocol's access-key mark, so a literal one is doubled; "copy" has
  // nothing to act on in a tray and is left out.
  EXPECT_EQ(menu->layout, "1:Save__as 2:--- 3:Off(off) 4:More[5:Deep] 6:Quit");

  // A depth of 0 gives the item alone, and only the properties asked for.
  FakeHost::Reply shallow;
  const char* label_only[] = {"label", nullptr};
  host.call(menu->path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 4, 0, label_only), shallow);
  ASSERT_TRUE(t.spin([&] { return shallow.done; }));
  ASSERT_TRUE(shallow.value) << shallow.error;
  GVariant* node = nullptr;
  g_variant_get(shallow.value, "(u@(ia{sv}av))", nullptr, &node);
  GVariant* props = g_variant_get_child_value(node, 1);
  GVariant* kids = g_variant_get_child_value(node, 2);
  EXPECT_EQ(g_variant_n_children(props), 1u);
  EXPECT_EQ(g_variant_n_children(kids), 0u);
  g_variant_unref(kids);
  g_variant_unref(props);
  g_variant_unref(node);

  FakeHost::Reply unknown, disabled, hovered, submenu, deep, group;
  host.call(menu->path, "com.canonical.dbusmenu", "Event", clicked(99), unknown);
  host.call(menu->path, "com.canonical.dbusmenu", "Event", clicked(3), disabled);
  host.call(menu->path, "com.canonical.dbusmenu", "Event", clicked(1, "hovered"), hovered);
  host.call(menu->path, "com.canonical.dbusmenu", "Event", clicked(4), submenu);
  host.call(menu->path, "com.canonical.dbusmenu", "Event", clicked(5), deep);
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add_value(&events, clicked(42));
  g_variant_builder_add_value(&events, clicked(6));
  host.call(menu->path, "com.canonical.dbusmenu", "EventGroup", g_variant_new("(a(isvu))", &events), group);
  ASSERT_TRUE(t.spin([&] { return group.done && chosen.size() >= 2; }));
  EXPECT_FALSE(unknown.error.empty());
  EXPECT_TRUE(disabled.error.empty()) << disabled.error;
  EXPECT_EQ(chosen, (std::vector<std::string>{"deep", "quit"}));
  ASSERT_TRUE(group.value) << group.error;
  GVariant* errors = g_variant_get_child_value(group.value, 0);
  ASSERT_EQ(g_variant_n_children(errors), 1u);
  gint32 bad = 0;
  g_variant_get_child(errors, 0, "i", &bad);
  EXPECT_EQ(bad, 42);
  g_variant_unref(errors);
}

// The product's own tray: the host sees the shell's items and its click runs the shell's action.
TEST_F(GtkBackend, ShellTrayMenuReachesTheHostAndRunsTheShellAction) {
  GtkApp t;
  ASSERT_TRUE(t.build([](fw::AppBuilder& b) { b.manage(std::make_shared<desktop::DesktopState>()); }));
  FakeHost host;
  ASSERT_TRUE(host.owned);
  ASSERT_TRUE(desktop::setup_tray(t.app));
  auto menu = read_menu(t, host);
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->layout, "1:打开 Tamblor 2:快速添加 3:设置\u2026 4:退出 Tamblor");

  FakeHost::Reply quit;
  host.call(menu->path, "com.canonical.dbusmenu", "Event", clicked(4), quit);
  auto& state = t.app.state<desktop::DesktopState>();
  EXPECT_TRUE(t.spin([&] { return quit.done && state.quitting.load(); }));
}

// A monitor's press: its type and place.
using Press = std::tuple<uint32_t, double, double>;
fw::MouseMonitorHandler record(std::vector<Press>& into) {
  return [&into](fw::App&, const fw::MouseEvent& e) { into.emplace_back(e.type, e.x, e.y); };
}

// Presses of other applications reach the monitors whose mask has their button, in screen
// coordinates (origin at the primary screen's bottom left); a press on one of our windows, a
// wheel step or a removed monitor get nothing.
TEST_F(GtkBackend, MouseMonitorSeesOtherApplicationsPresses) {
  GtkApp t;
  t.pages["/click.html"] = Served{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<body style="margin:0;height:100vh"><script>
const T = window.__TAMBLOR_INTERNALS__;
addEventListener('mousedown', e => T.invoke('pressed', {x: e.screenX, y: e.screenY}));
T.invoke('ready', {});
</script></body>)"};
  ASSERT_TRUE(t.build());
  EXPECT_TRUE(t.app.supports(fw::Capability::GlobalMouseMonitor));
  auto w = t.app.build_window(window("main", "tgtest://localhost/click.html"));
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(t.wait_call("ready"));
  ASSERT_TRUE(t.spin([&] {
    auto v = w->is_visible();
    return v && *v;
  }));

  auto& desk = fw::desktop(t.app);
  std::vector<Press> any, left;
  auto every =
      desk.add_global_mouse_monitor(fw::MOUSE_LEFT_DOWN | fw::MOUSE_RIGHT_DOWN | fw::MOUSE_OTHER_DOWN, record(any));
  auto lefts = desk.add_global_mouse_monitor(fw::MOUSE_LEFT_DOWN, record(left));
  ASSERT_TRUE(every && lefts);

  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  // The position is read when the press is handled, so each click waits for its outcome
  // before the pointer moves on.
  auto click = [&](int x, int y, unsigned button) {
    XTestFakeMotionEvent(other, -1, x, y, 0);
    XTestFakeButtonEvent(other, button, 1, 0);
    XTestFakeButtonEvent(other, button, 0, 0);
    XSync(other, 0);
  };
  click(300, 300, 1);  // on our window: its page sees it, the monitors do not
  ASSERT_TRUE(t.wait_call("pressed"));
  click(1000, 700, 3);
  ASSERT_TRUE(t.spin([&] { return !any.empty(); }));
  click(1050, 60, 4);  // a wheel step
  click(1100, 50, 1);
  ASSERT_TRUE(t.spin([&] { return any.size() >= 2 && !left.empty(); }));
  const Press right_at{fw::MOUSE_RIGHT_DOWN, 1000, 99}, left_at{fw::MOUSE_LEFT_DOWN, 1100, 749};
  EXPECT_EQ(any, (std::vector<Press>{right_at, left_at}));
  EXPECT_EQ(left, (std::vector<Press>{left_at}));

  desk.remove_global_mouse_monitor(*every);
  click(900, 600, 2);  // for the removed monitor only
  click(800, 500, 1);
  ASSERT_TRUE(t.spin([&] { return left.size() >= 2; }));
  EXPECT_EQ(any.size(), 2u);
  EXPECT_EQ(left[1], (Press{fw::MOUSE_LEFT_DOWN, 800, 299}));
  desk.remove_global_mouse_monitor(*lefts);
  XCloseDisplay(other);
}

// The product's own context and states on the GTK backend, with business windows allowed (a
// local user), so the shell's windows open on the application's own pages.
bool build_product(GtkApp& t) {
  t.context = [] {
    auto made = config::generate_context();
    if (!made) {
      ADD_FAILURE() << made.error();
      return fw::Context{};
    }
    return core::to_framework_context(std::move(*made));
  };
  if (!t.build([](fw::AppBuilder& b) { core::register_states(b); })) return false;
  desktop_startup::set_mode(t.app, desktop_startup::Mode::LocalQualified);
  return true;
}

bool shown_and_focused(const std::optional<fw::Window>& w) {
  if (!w) return false;
  auto v = w->is_visible();
  auto f = w->is_focused();
  return v && *v && f && *f;
}

// The product's tray panel on this desktop: shown, it installs the outside-click monitor, and
// a press in another application hides it and ends the monitor.
TEST_F(GtkBackend, TrayPanelHidesOnAPressInAnotherApplication) {
  GtkApp t;
  ASSERT_TRUE(build_product(t));
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  // The panel opens at the pointer's place, at the top left here, and the press comes below
  // it with the pointer where it was: no pointer crossing moves the keyboard focus (without a
  // window manager it follows the pointer), so the monitor alone can hide the panel.
  XTestFakeMotionEvent(other, -1, 20, 780, 0);
  XSync(other, 0);

  desktop::toggle_tray_window_on_main(t.app, false);
  auto panel = t.app.get_window("tray");
  ASSERT_TRUE(panel);
  auto shown = [&] {
    auto v = panel->is_visible();
    return v && *v;
  };
  ASSERT_TRUE(t.spin(shown));
  auto& state = t.app.state<desktop::DesktopState>();
  auto monitor = [&] {
    std::lock_guard lock(state.tray_click_monitor_lock);
    return state.tray_click_monitor.has_value();
  };
  ASSERT_TRUE(monitor());

  XTestFakeButtonEvent(other, 1, 1, 0);
  XTestFakeButtonEvent(other, 1, 0, 0);
  XSync(other, 0);
  EXPECT_TRUE(t.spin([&] { return !shown() && !monitor(); }));
  std::lock_guard lock(state.tray_hidden_at_lock);
  EXPECT_TRUE(state.tray_hidden_at.has_value());
  XCloseDisplay(other);
}

}  // namespace

namespace {

// The host's activation places the tray panel under the place it gives, wherever the pointer
// is: hosts pass the icon's place (or that of a keyboard activation) to Activate.
TEST_F(GtkBackend, TrayPanelOpensWhereTheHostActivatedTheIcon) {
  GtkApp t;
  ASSERT_TRUE(build_product(t));
  FakeHost host;
  ASSERT_TRUE(host.owned);
  ASSERT_TRUE(desktop::setup_tray(t.app));
  ASSERT_TRUE(t.spin([&] { return !host.registered.empty(); }));
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XTestFakeMotionEvent(other, -1, 100, 700, 0);
  XSync(other, 0);

  FakeHost::Reply activated;
  host.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 1000, 10), activated);
  ASSERT_TRUE(t.spin([&] { return activated.done && t.app.get_window("tray"); }));
  auto panel = t.app.get_window("tray");
  // Under the place, less half the panel's width; 4 points below the top (no menu bar here).
  EXPECT_TRUE(t.spin([&] {
    auto g = panel->geometry();
    auto v = panel->is_visible();
    return v && *v && g && *g == fw::Rect{815, 4, 370, 700};
  })) << "the panel is at " << panel->geometry()->x << "," << panel->geometry()->y;
  XCloseDisplay(other);
}

// Returns once the application has handled every event the X server has for it so far.
bool settle_app(GtkApp& t) {
  gdk_display_sync(gdk_display_get_default());
  return t.spin([] { return !gtk_events_pending(); });
}

// Under a window manager (the suite's second run, xvfb_run.sh --wm openbox).
class GtkWm : public GtkBackend {
 protected:
  void SetUp() override {
    GtkBackend::SetUp();
    if (IsSkipped()) return;
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    Atom check = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", 0);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), check, 0, 1, 0, XA_WINDOW, &type, &format, &n, &after, &data);
    const bool managed = data && n == 1;
    if (data) XFree(data);
    if (!managed) GTEST_SKIP() << "no window manager runs on this display";
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
    GtkBackend::TearDown();
  }

  // Returns once the window manager has acted on every request the application made so far,
  // and the application on every event that caused: the manager answers requests in order,
  // so its answer to one of ours (the frame extents of a window of the test's own) comes after
  // its work on the application's. Twice, for what the application did in turn.
  bool settle(GtkApp& t) {
    for (int round = 0; round < 2; ++round) {
      gdk_display_sync(gdk_display_get_default());
      if (!wm_round_trip(t) || !settle_app(t)) return false;
    }
    return true;
  }

  Display* dpy_ = nullptr;

 private:
  bool wm_round_trip(GtkApp& t) {
    ::Window probe = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 10, 10, 0, 0, 0);
    XSelectInput(dpy_, probe, PropertyChangeMask);
    Atom extents = XInternAtom(dpy_, "_NET_FRAME_EXTENTS", 0);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = probe;
    ev.xclient.message_type = XInternAtom(dpy_, "_NET_REQUEST_FRAME_EXTENTS", 0);
    ev.xclient.format = 32;
    XSendEvent(dpy_, DefaultRootWindow(dpy_), 0, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(dpy_);
    bool answered = t.spin([&] {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == PropertyNotify && e.xproperty.window == probe && e.xproperty.atom == extents) return true;
      }
      return false;
    });
    XDestroyWindow(dpy_, probe);
    XSync(dpy_, 0);
    return answered;
  }
};

// A window hidden again before the window manager has mapped it is hidden: the map that the
// manager reports afterwards is of a showing that is over (a panel taken for shown would take
// its shortcut's next press for a close).
TEST_F(GtkWm, AWindowHiddenBeforeTheManagerMapsItStaysHidden) {
  GtkApp t;
  ASSERT_TRUE(t.build());
  for (int round = 0; round < 5; ++round) {
    auto w = t.app.build_window(window("main" + std::to_string(round), "about:blank"));
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(w->hide());
    ASSERT_TRUE(settle(t));
    auto v = w->is_visible();
    EXPECT_TRUE(v && !*v) << "round " << round;
    ASSERT_TRUE(w->show());
    ASSERT_TRUE(w->hide());
    ASSERT_TRUE(settle(t));
    v = w->is_visible();
    EXPECT_TRUE(v && !*v) << "shown and hidden again, round " << round;
  }
}

// A window built hidden to paint its page where nobody sees it (a panel), its toplevel and its
// view, with the window manager held back (SIGSTOP) from before its page loads until `let_go`,
// as a loaded machine's often is. The page tells when it has painted, some frames after its
// first contentful paint.
struct UnseenPanel {
  fw::Window window;
  GtkWidget* top = nullptr;
  GtkWidget* view = nullptr;
  pid_t manager = 0;
  explicit UnseenPanel(fw::Window w) : window(std::move(w)) {}
  UnseenPanel(const UnseenPanel&) = delete;
  ~UnseenPanel() { let_go(); }
  void let_go() {
    if (manager > 0) kill(manager, SIGCONT);
  }
};
std::unique_ptr<UnseenPanel> unseen_panel(GtkApp& t, const std::string& title) {
  t.pages["/panel.html"] = Served{200, {{"Content-Type", "text/html; charset=utf-8"}}, R"(<!doctype html><p>a panel</p>
<script>
const frames = (n) => n ? requestAnimationFrame(() => frames(n - 1)) : window.__TAMBLOR_INTERNALS__.invoke('painted', {});
new PerformanceObserver((list, watch) => { watch.disconnect(); frames(3); }).observe({ type: 'paint', buffered: true });
</script>)"};
  const char* wm = std::getenv("TEST_WM_PID");
  if (!wm || std::atoi(wm) <= 0) {
    ADD_FAILURE() << "no window manager's process id";
    return nullptr;
  }
  if (!t.build()) return nullptr;
  auto c = window("panel", "tgtest://localhost/panel.html");
  c.title = title;
  c.visible = false;
  c.paint_hidden = true;
  // As a panel is: without a compositor, shaped to what its page paints.
  c.transparent = true;
  auto w = t.app.build_window(c);
  if (!w) {
    ADD_FAILURE() << w.error();
    return nullptr;
  }
  auto panel = std::unique_ptr<UnseenPanel>(new UnseenPanel(*w));
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title.c_str()) == 0) panel->top = GTK_WIDGET(l->data);
  g_list_free(all);
  if (!panel->top || !(panel->view = gtk_bin_get_child(GTK_BIN(panel->top)))) {
    ADD_FAILURE() << "no toplevel with its view for " << title;
    return nullptr;
  }
  // Before the page has loaded, which starts the unseen showing.
  panel->manager = std::atoi(wm);
  if (kill(panel->manager, SIGSTOP) != 0) {
    ADD_FAILURE() << "the window manager not held";
    return nullptr;
  }
  return panel;
}

// A window built hidden to paint its page where nobody sees it is hidden again only once the
// X server has mapped it and its view has drawn there. A window manager maps it a while after
// it was asked to, often after the page has painted in its web process; hidden before, the
// window never drew, and its first real showing paid for the view's first draw after all.
TEST_F(GtkWm, AWindowPaintedUnseenDrawsMappedBeforeItHidesAgain) {
  GtkApp t;
  auto panel = unseen_panel(t, "a panel painted unseen");
  ASSERT_TRUE(panel);
  GtkWidget* top = panel->top;
  struct Seen {
    bool mapped = false, drawn = false, hidden = false, drawn_when_hidden = false;
  } seen;
  g_signal_connect(top, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<Seen*>(p)->mapped = true;
                     return FALSE;
                   }),
                   &seen);
  g_signal_connect_after(panel->view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer p) -> gboolean {
                           auto* s = static_cast<Seen*>(p);
                           if (s->mapped) s->drawn = true;
                           return FALSE;
                         }),
                         &seen);
  g_signal_connect(top, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* s = static_cast<Seen*>(p);
                     if (s->hidden) return;
                     s->hidden = true;
                     s->drawn_when_hidden = s->drawn;
                   }),
                   &seen);
  // Hidden meanwhile, the page paints no more frames.
  ASSERT_TRUE(t.spin([&] { return seen.hidden || t.call("painted"); })) << "the page never painted";
  panel->let_go();
  ASSERT_TRUE(t.spin([&] { return seen.hidden; })) << "the window was never shown unseen and hidden again";
  EXPECT_TRUE(seen.mapped) << "hidden before the window manager mapped it";
  EXPECT_TRUE(seen.drawn_when_hidden) << "hidden before its view drew in the mapped window";
  ASSERT_TRUE(settle(t));
  auto v = panel->window.is_visible();
  EXPECT_TRUE(v && !*v) << "reported shown after its unseen showing";
  g_signal_handlers_disconnect_by_data(top, &seen);
  g_signal_handlers_disconnect_by_data(panel->view, &seen);
}

// A showing asked for while the window paints unseen (as a panel's shortcut pressed right
// after its page loaded, on a loaded machine), before the window manager has mapped it for that,
// after, or just as it is hidden again: the window ends up on the screen with the focus. Withdrawn and mapped again at
// once, the manager could be left with a window it no longer showed, which the toolkit took
// for mapped.
TEST_F(GtkWm, AWindowShownWhileItPaintsUnseenIsOnTheScreen) {
  enum class When { BeforeTheMap, MappedUnseen, JustHidden };
  for (const When when : {When::BeforeTheMap, When::MappedUnseen, When::JustHidden}) {
    SCOPED_TRACE(when == When::BeforeTheMap   ? "before the manager mapped it"
                 : when == When::MappedUnseen ? "once the manager mapped it unseen"
                                              : "right after its unseen showing ended");
    GtkApp t;
    auto panel = unseen_panel(t, "a panel shown while unseen");
    ASSERT_TRUE(panel);
    if (when == When::BeforeTheMap) {
      ASSERT_TRUE(t.spin([&] { return t.call("painted").has_value(); })) << "the page never painted";
    } else {
      // The manager held again at once at the map (before the view draws), or at the hide.
      panel->let_go();
      struct Held {
        pid_t manager;
        bool done = false;
      } held{panel->manager};
      auto hold = +[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
        auto* h = static_cast<Held*>(p);
        if (!h->done) kill(h->manager, SIGSTOP);
        h->done = true;
        return FALSE;
      };
      g_signal_connect(panel->top, when == When::MappedUnseen ? "map-event" : "unmap-event", G_CALLBACK(hold), &held);
      ASSERT_TRUE(t.spin([&] { return held.done; })) << "never so";
      g_signal_handlers_disconnect_by_data(panel->top, &held);
    }
    ASSERT_TRUE(panel->window.show());
    ASSERT_TRUE(panel->window.set_focus());
    panel->let_go();
    const ::Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(panel->top));
    auto viewable = [&] {
      XWindowAttributes a{};
      return XGetWindowAttributes(dpy_, xid, &a) && a.map_state == IsViewable;
    };
    // Shaped to its page's text: some of it on the screen.
    auto shown = [&] {
      int count = 0, ordering = 0;
      XRectangle* r = XShapeGetRectangles(dpy_, xid, ShapeBounding, &count, &ordering);
      if (r) XFree(r);
      return count > 0;
    };
    EXPECT_TRUE(t.spin([&] { return viewable() && shown() && gtk_window_is_active(GTK_WINDOW(panel->top)); }))
        << "viewable " << viewable() << ", shaped to something " << shown() << ", active "
        << gtk_window_is_active(GTK_WINDOW(panel->top));
    ASSERT_TRUE(settle(t));
    EXPECT_TRUE(viewable()) << "taken off the screen again";
    auto v = panel->window.is_visible();
    EXPECT_TRUE(v && *v) << "not reported shown";
  }
}

// Both panels, opened from the focused main window, take the focus and keep it: the window
// manager hands the focus to the panel and to no other window of the application.
TEST_F(GtkWm, PanelsStayUpAfterOpeningWithTheMainWindowOpen) {
  GtkApp t;
  ASSERT_TRUE(build_product(t));
  desktop::show_or_rebuild_main_window(t.app);
  auto main = t.app.get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(t.spin([&] { return shown_and_focused(main); })) << "the main window never had the focus";
  ASSERT_TRUE(settle(t));

  desktop::show_quick_add_on_main(t.app);
  auto quick = t.app.get_window("quick-add");
  ASSERT_TRUE(quick);
  ASSERT_TRUE(t.spin([&] { return shown_and_focused(quick); }));
  ASSERT_TRUE(settle(t));
  EXPECT_TRUE(shown_and_focused(quick)) << "the quick-add panel did not stay up";
  desktop::close_panel(t.app, "quick-add", std::nullopt);
  ASSERT_TRUE(t.spin([&] { return shown_and_focused(main); }));
  ASSERT_TRUE(settle(t));

  desktop::toggle_tray_window_on_main(t.app, true);
  auto tray = t.app.get_window("tray");
  ASSERT_TRUE(tray);
  ASSERT_TRUE(t.spin([&] { return shown_and_focused(tray); }));
  ASSERT_TRUE(settle(t));
  EXPECT_TRUE(shown_and_focused(tray)) << "the tray panel did not stay up";
}

// Sends a key combination through XTest: the modifiers down, the key pressed and released,
// the modifiers up.
void send_keys(Display* d, std::initializer_list<KeySym> modifiers, KeySym key) {
  for (KeySym m : modifiers) XTestFakeKeyEvent(d, XKeysymToKeycode(d, m), 1, 0);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), 1, 0);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), 0, 0);
  for (KeySym m : modifiers) XTestFakeKeyEvent(d, XKeysymToKeycode(d, m), 0, 0);
  XSync(d, 0);
}

// The quick-add shortcut opens the panel and, pressed again while the panel has the focus,
// closes it. The press starts the shortcut's keyboard grab, which the panel sees as a focus
// change; that is no loss of focus, so the panel is still frontmost when the press asks to
// close it, and nothing opens it again.
// `settled` returns once the application (and the window manager, where one runs) has acted
// on everything so far.
void quick_add_shortcut_opens_and_closes_the_panel(const std::function<bool(GtkApp&)>& settled) {
  GtkApp t;
  t.on_shortcut = [](fw::App& a, const fw::Shortcut& s, fw::ShortcutState state) {
    if (state == fw::ShortcutState::Pressed) desktop::handle_global_shortcut(a, s);
  };
  ASSERT_TRUE(build_product(t));
  desktop::register_shortcut(t.app, "CmdOrCtrl+Alt+K", false);
  ASSERT_EQ(desktop::current_quick_add(t.app), "CmdOrCtrl+Alt+K");
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  // Whole presses, each handled to its release before the next.
  auto press = [&] {
    const std::size_t before = t.shortcuts.size();
    send_keys(other, {XK_Control_L, XK_Alt_L}, XK_k);
    return t.spin([&] { return t.shortcuts.size() >= before + 2; });
  };

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(press());
    auto panel = t.app.get_window("quick-add");
    ASSERT_TRUE(panel);
    ASSERT_TRUE(t.spin([&] { return shown_and_focused(panel); })) << "the shortcut did not open the panel";
    ASSERT_TRUE(settled(t));
    ASSERT_TRUE(press());
    ASSERT_TRUE(settled(t));
    auto visible = panel->is_visible();
    ASSERT_TRUE(visible);
    EXPECT_FALSE(*visible) << "the shortcut did not close the panel";
    // One showing a round: the closing press opened nothing.
    auto& state = t.app.state<desktop::DesktopState>();
    std::lock_guard lock(state.panel_focus_lock);
    EXPECT_EQ(state.panel_focus.last_generation, std::uint64_t(round + 1));
    EXPECT_FALSE(state.panel_focus.entries.count("quick-add")) << "the panel was not closed by the shortcut";
  }
  XCloseDisplay(other);
}
// Another program's keyboard grab (a menu, a window switcher) leaves the panel up while the
// focus stays with it; when the focus moves away during the grab, the panel hides.
TEST_F(GtkBackend, AKeyboardGrabHidesThePanelOnlyWhenTheFocusMovesDuringIt) {
  GtkApp t;
  ASSERT_TRUE(build_product(t));
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  ::Window own = XCreateSimpleWindow(other, DefaultRootWindow(other), 900, 600, 50, 50, 0, 0, 0);
  XMapWindow(other, own);
  XSync(other, 0);

  desktop::show_quick_add_on_main(t.app);
  auto panel = t.app.get_window("quick-add");
  ASSERT_TRUE(panel);
  ASSERT_TRUE(t.spin([&] { return shown_and_focused(panel); }));
  ASSERT_TRUE(settle_app(t));

  ASSERT_EQ(XGrabKeyboard(other, DefaultRootWindow(other), 0, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(other, 0);
  ASSERT_TRUE(settle_app(t));
  EXPECT_TRUE(shown_and_focused(panel)) << "a grab alone took the panel down";
  XUngrabKeyboard(other, CurrentTime);
  XSync(other, 0);
  ASSERT_TRUE(settle_app(t));
  EXPECT_TRUE(shown_and_focused(panel));

  ASSERT_EQ(XGrabKeyboard(other, DefaultRootWindow(other), 0, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(other, 0);
  ASSERT_TRUE(settle_app(t));
  ASSERT_TRUE(shown_and_focused(panel));
  XSetInputFocus(other, own, RevertToParent, CurrentTime);
  XSync(other, 0);
  EXPECT_TRUE(t.spin([&] {
    auto v = panel->is_visible();
    return v && !*v;
  })) << "the focus left during the grab and the panel stayed";
  XUngrabKeyboard(other, CurrentTime);
  XDestroyWindow(other, own);
  XCloseDisplay(other);
}

// A panel opened after another program took the focus still gets it: the toolkit's last user
// event (a click in the main window) is older than that focus change, and the server refuses
// a focus request that claims an older time.
TEST_F(GtkBackend, APanelTakesTheFocusThatAnotherProgramTookSinceTheLastClick) {
  GtkApp t;
  ASSERT_TRUE(build_product(t));
  desktop::show_or_rebuild_main_window(t.app);
  auto main = t.app.get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(t.spin([&] { return shown_and_focused(main); }));
  auto g = main->geometry();
  ASSERT_TRUE(g);
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XTestFakeMotionEvent(other, -1, int(g->x + g->width / 2), int(g->y + g->height / 2), 0);
  XTestFakeButtonEvent(other, 1, 1, 0);
  XTestFakeButtonEvent(other, 1, 0, 0);
  XSync(other, 0);
  ASSERT_TRUE(settle_app(t));

  ::Window own = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 50, 50, 0, 0, 0);
  XMapWindow(other, own);
  XSync(other, 0);
  XSetInputFocus(other, own, RevertToParent, CurrentTime);
  XSync(other, 0);
  ASSERT_TRUE(t.spin([&] {
    auto f = main->is_focused();
    return f && !*f;
  }));

  desktop::show_quick_add_on_main(t.app);
  auto panel = t.app.get_window("quick-add");
  ASSERT_TRUE(panel);
  EXPECT_TRUE(t.spin([&] { return shown_and_focused(panel); }));
  XDestroyWindow(other, own);
  XCloseDisplay(other);
}

// What the tests below need of a quick-add shortcut: the product with the shortcut registered
// and the panel built, its page reporting each key event it gets (as the call "key", with its
// type and key), and another program's window.
constexpr const char* RECORD_KEYS = R"JS(
if (window.__TAMBLOR_INTERNALS__ && document.readyState === 'complete' && !window.__recordingKeys) {
  window.__recordingKeys = true;
  const T = window.__TAMBLOR_INTERNALS__;
  for (const type of ['keydown', 'keyup'])
    addEventListener(type, (e) => T.invoke('key', { type, key: e.key }), true);
  T.invoke('recording', {});
}
)JS";

std::optional<fw::Window> quick_add_recording_keys(GtkApp& t, std::function<void(fw::App&)> after_press = {}) {
  t.on_shortcut = [after_press](fw::App& a, const fw::Shortcut& s, fw::ShortcutState state) {
    if (state != fw::ShortcutState::Pressed) return;
    desktop::handle_global_shortcut(a, s);
    if (after_press) after_press(a);
  };
  if (!build_product(t)) return std::nullopt;
  desktop::register_shortcut(t.app, "CmdOrCtrl+Alt+K", false);
  auto panel = desktop::get_or_build_child(t.app, desktop::QUICK_ADD_LABEL, desktop::QUICK_ADD_PATH,
                                           desktop::QUICK_ADD_WIDTH, desktop::QUICK_ADD_HEIGHT);
  if (!panel) return std::nullopt;
  if (!t.spin([&] {
        (void)panel->webview().eval(RECORD_KEYS);
        return t.call("recording").has_value();
      }))
    return std::nullopt;
  return panel;
}

// The key events the panel's page reported, as "keydown a", in order.
std::vector<std::string> keys_seen(const GtkApp& t) {
  std::vector<std::string> out;
  for (auto& [cmd, args] : t.calls)
    if (cmd == "key") out.push_back(args.value("type", "") + " " + args.value("key", ""));
  return out;
}

// The toolkit's window of the quick-add panel (the only window of its size).
GtkWindow* quick_add_toolkit_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    int width = 0, height = 0;
    gtk_window_get_default_size(GTK_WINDOW(l->data), &width, &height);
    if (width == int(desktop::QUICK_ADD_WIDTH) && height == int(desktop::QUICK_ADD_HEIGHT)) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

// Another program: a window of its own that it gives the keyboard focus, and the keys it gets.
struct OtherProgram {
  Display* d = XOpenDisplay(nullptr);
  ::Window w = 0;
  std::string typed;  // the text of the key presses its window got

  ~OtherProgram() {
    if (d) XCloseDisplay(d);
  }
  bool focus() {
    if (!w) {
      w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0x808080);
      XSelectInput(d, w, KeyPressMask | ExposureMask);
      XMapRaised(d, w);
      XEvent e;
      XWindowEvent(d, w, ExposureMask, &e);  // viewable (the window manager mapped it)
    }
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, 0);
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    return focus == w;
  }
  void read_keys() {
    XSync(d, 0);
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != KeyPress || e.xkey.window != w) continue;
      char text[8] = {};
      KeySym sym = 0;
      const int n = XLookupString(&e.xkey, text, sizeof text - 1, &sym, nullptr);
      typed.append(text, std::size_t(std::max(0, n)));
    }
  }
  // Whether it can take the keyboard now (and lets it go again).
  bool can_grab_keyboard() {
    const bool grabbed = XGrabKeyboard(d, DefaultRootWindow(d), 0, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    if (grabbed) XUngrabKeyboard(d, CurrentTime);
    XSync(d, 0);
    return grabbed;
  }
  void key(KeySym sym, bool down) { XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? 1 : 0, 0); }
  // The quick-add shortcut as a person's hands press it, then at once "ab" and a capital C:
  // nothing waits for the application. The shortcut's key repeats once before it is let go.
  void shortcut_then_type() {
    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    key(XK_k, true);
    key(XK_k, true);
    key(XK_k, false);
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
    for (KeySym s : {XK_a, XK_b}) key(s, true), key(s, false);
    key(XK_Shift_L, true);
    key(XK_c, true);
    key(XK_c, false);
    key(XK_Shift_L, false);
    XSync(d, 0);
  }
};

// Keys typed at once after the quick-add shortcut, while another program's window has the
// focus and long before the window manager can have given it to the panel, are the panel's:
// in order, each once, without the shortcut's own key (its repeat, its release) or the
// releases of its modifiers. None reaches the other window, and the keyboard is free after.
TEST_F(GtkWm, KeysTypedAtOnceAfterTheQuickAddShortcutAreThePanels) {
  GtkApp t;
  auto panel = quick_add_recording_keys(t);
  ASSERT_TRUE(panel);
  OtherProgram other;
  ASSERT_NE(other.d, nullptr);
  ASSERT_TRUE(other.focus());

  other.shortcut_then_type();
  const std::vector<std::string> expected{"keydown a", "keyup a", "keydown b",     "keyup b",
                                          "keydown Shift", "keydown C", "keyup C", "keyup Shift"};
  EXPECT_TRUE(t.spin([&] { return keys_seen(t).size() >= expected.size(); }));
  ASSERT_TRUE(settle(t));
  EXPECT_EQ(keys_seen(t), expected);
  EXPECT_TRUE(shown_and_focused(panel));
  other.read_keys();
  EXPECT_EQ(other.typed, "") << "keys reached the other program's window";
  EXPECT_TRUE(other.can_grab_keyboard()) << "the keyboard is still held";
}

// The press keeps the keyboard only until the panel has the focus, and lets it go on every
// other end too: at the time limit when the panel cannot take the focus (the keys it kept go
// to the shown panel), at once when the panel is hidden during the hold (they are dropped),
// and it does not keep it at all when the press's own handling hid the panel again.
TEST_F(GtkWm, TheShortcutLetsTheKeyboardGoOnEveryPath) {
  constexpr auto LIMIT = 1500ms;
  enum class End { TimeLimit, HiddenDuring, HiddenByThePress };
  struct Case {
    const char* name;
    End end;
  } const cases[] = {
      {"the panel cannot take the focus", End::TimeLimit},
      {"the panel is hidden during the hold", End::HiddenDuring},
      {"the press's own handling hides the panel", End::HiddenByThePress},
  };
  bool hide_after_press = false;
  GtkApp t;
  auto panel = quick_add_recording_keys(t, [&](fw::App& a) {
    if (!hide_after_press) return;
    if (auto p = a.get_window(desktop::QUICK_ADD_LABEL)) (void)p->hide();
  });
  ASSERT_TRUE(panel);
  GtkWindow* toolkit = quick_add_toolkit_window();
  ASSERT_NE(toolkit, nullptr);
  OtherProgram other;
  ASSERT_NE(other.d, nullptr);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without WM_TAKE_FOCUS answered or the input hint, the window manager cannot focus it.
    gtk_window_set_accept_focus(toolkit, c.end == End::HiddenByThePress);
    hide_after_press = c.end == End::HiddenByThePress;
    ASSERT_TRUE(settle(t));
    ASSERT_TRUE(other.focus());
    t.calls.clear();
    const std::size_t presses = t.shortcuts.size();
    other.shortcut_then_type();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(t.spin([&] { return t.shortcuts.size() > presses; })) << "the press was not handled";
    if (c.end == End::HiddenByThePress) {
      // Free once the shortcut's own passive grab ends with its release.
      ASSERT_TRUE(t.spin([&] { return t.shortcuts.size() > presses + 1; })) << "the release was not handled";
      EXPECT_TRUE(other.can_grab_keyboard()) << "the keyboard was held for a hidden panel";
      other.read_keys();
      EXPECT_EQ(other.typed, "abC") << "the keys went nowhere";
      other.typed.clear();
      continue;
    }
    ASSERT_TRUE(gtk_widget_get_visible(GTK_WIDGET(toolkit)));
    EXPECT_FALSE(other.can_grab_keyboard()) << "the keyboard was not held for the panel";
    if (c.end == End::HiddenDuring) {
      ASSERT_TRUE(panel->hide());
    }
    const auto hidden = std::chrono::steady_clock::now();
    ASSERT_TRUE(t.spin([&] { return other.can_grab_keyboard(); })) << "the keyboard stayed held";
    const auto now = std::chrono::steady_clock::now();
    if (c.end == End::TimeLimit) {
      EXPECT_GE(now - sent, LIMIT - 100ms) << "let go before the time limit";
      EXPECT_LE(now - sent, LIMIT + 3s);
      EXPECT_TRUE(t.spin([&] { return keys_seen(t).size() >= 8; }));
      const auto seen = keys_seen(t);
      EXPECT_EQ(seen.size() >= 3 ? std::vector<std::string>(seen.begin(), seen.begin() + 3) : seen,
                (std::vector<std::string>{"keydown a", "keyup a", "keydown b"}))
          << "the kept keys did not reach the panel";
      ASSERT_TRUE(panel->hide());
    } else {
      EXPECT_LT(now - hidden, LIMIT - 500ms) << "held after the panel was hidden";
      ASSERT_TRUE(settle(t));
      EXPECT_TRUE(keys_seen(t).empty()) << "keys reached a hidden panel";
    }
    other.read_keys();
    EXPECT_EQ(other.typed, "") << "keys typed during the hold reached the other program's window";
    ASSERT_TRUE(t.spin([&] { return !gtk_widget_get_visible(GTK_WIDGET(toolkit)); }));
  }
}

TEST_F(GtkBackend, QuickAddShortcutOpensAndClosesThePanel) {
  quick_add_shortcut_opens_and_closes_the_panel([](GtkApp& t) { return settle_app(t); });
}
TEST_F(GtkWm, QuickAddShortcutOpensAndClosesThePanel) {
  quick_add_shortcut_opens_and_closes_the_panel([this](GtkApp& t) { return settle(t); });
}

}  // namespace

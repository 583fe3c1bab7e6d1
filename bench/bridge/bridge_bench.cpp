// What the bridge adds to an API request, against the same request made with the bare HTTP
// client, both on the HTTPS test server on 127.0.0.1 answering for the production origin:
//   build/default/bench/bridge/bridge_bench
// A bridged request is the whole road: the page's message in through the page wire, the
// dispatcher, the caller and qualification checks, two cookie store reads, the exchange, the
// write-back and the encoding of the response record, the answer's page script out.
//
//   SmallGet_*   one small GET a round; p50_us is the median latency of the rounds
//   Body8MiB_*   an 8 MiB answer a round (bridged: read through the headless control);
//                bytes_per_second is the throughput, peak_rss_MiB the process's peak resident
//                memory during the benchmark (reset before it)
//   Record*      decoding a request record (both forms), encoding a response record, and
//                making an answer whole with its body as numbers (the headless page's share)
//
// Memory of large answers, each scenario in a process of its own (peak resident memory is a
// process's high-water mark, which no reset in a shared process can make honest):
//   build/default/bench/bridge/bridge_bench --peaks          every scenario below, one child each
//   build/default/bench/bridge/bridge_bench --peak=NAME      one, in this process
//   direct64     the bare client reads one 64 MiB body (the comparison)
//   page64       one maximal bridged answer (64 MiB body), taken as the script handed to the
//                page: the native process's whole share of it
//   control64    the same through the headless control, which also makes the page's array of
//                numbers (233 MB of text) in this process
//   direct64x64, page64x64, control64x64   64 of them at once, as many as a page may have in
//                flight
//   endless64    64 bridged answers at once (page wire) whose bodies announce no length and
//                never end
//   ratio8       the 8 MiB answer: the bare client, the page wire and the headless control, the
//                service in a process of its own (so that its allocations do not share ours)
// Each prints the memory after set-up, the peak, and what the answers came to; the scenarios
// of 64 answers give each request 20 minutes, so that every one can wait for room and arrive.
// The memory an idle process keeps after a burst (see run_burst): burst64x8, chunked64x8,
// views10k, posts10k.
// The bench sets the allocator's thresholds as the application does at start.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bridge/records.h"
#include "bridge/states.h"
#include "bridge/tasks.h"
#include "config/app_context.h"
#include "config/build_settings.h"
#include "core/app.h"
#include "core/dispatcher.h"
#include "framework/app.h"
#include "framework/headless/control.h"
#include "https_test_server.h"
#include "net/http_client.h"
#include "shell/desktop.h"

namespace {

using Json = base::json::Json;
using Clock = std::chrono::steady_clock;

const std::string BASE = std::string(config::PRODUCTION_WEB_ORIGIN);
constexpr std::size_t BIG = 8u << 20;
constexpr std::uint64_t MAXIMAL = 67'108'864;  // the largest body a bridged answer may carry
constexpr int CONCURRENT = 64;                  // the requests a page may have in flight

std::string big_body() {
  std::string b(BIG, '\0');
  std::mt19937 rng(7);
  for (auto& c : b) c = static_cast<char>(rng());
  return b;
}

// The service's answers.
void add_routes(test_support::HttpsTestServer& server) {
  server.route("/api/auth/get-session",
               test_support::Response::text(200, R"({"token":"t","user":{"id":"owner-1"},"session":{"token":"t"}})",
                                            "application/json"));
  server.route("/api/trpc/small", test_support::Response::text(200, R"({"ok":true})", "application/json"));
  server.route("/api/trpc/big", test_support::Response::text(200, big_body(), "application/octet-stream"));
  // Made as they are sent, so the server holds none of them whole.
  test_support::Response maximal;
  maximal.headers = {{"Content-Type", "application/octet-stream"}};
  maximal.generated_body = MAXIMAL;
  server.route("/api/trpc/maximal", maximal);
  test_support::Response endless = maximal;
  endless.generated_body = std::uint64_t(1) << 40;
  endless.omit_content_length = true;
  server.route("/api/trpc/endless", endless);
  test_support::Response chunked = maximal;
  chunked.generated_body = BIG;
  chunked.chunked = true;
  server.route("/api/trpc/chunked", chunked);
}

// The service in a process of its own, so that the figures of this process are the
// application's alone; it goes when this process does.
net::TransportConfig server_in_child() {
  int out[2], alive[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(alive, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    close(out[0]);
    close(alive[1]);
    auto* server = new test_support::HttpsTestServer();
    add_routes(*server);
    const auto t = server->transport();
    std::string text = t.ca_file + "\n";
    for (const auto& c : t.connect_to)
      text += c.host + " " + std::to_string(c.port) + " " + c.to_host + " " + std::to_string(c.to_port) + "\n";
    if (write(out[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
    close(out[1]);
    char byte;
    while (read(alive[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(out[1]);
  close(alive[0]);  // alive[1] stays open in this process until it ends
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  std::istringstream lines(text);
  net::TransportConfig t;
  t.use_environment_proxy = false;
  std::getline(lines, t.ca_file);
  for (net::ConnectTo c; lines >> c.host >> c.port >> c.to_host >> c.to_port;) t.connect_to.push_back(c);
  return t;
}

// The application with a verified qualification and a session cookie, and the service (in this
// process unless its transport is given).
struct Bench {
  std::unique_ptr<test_support::HttpsTestServer> server;
  net::TransportConfig transport;
  fw::App app;
  std::uint64_t generation = 0;
  std::uint64_t next_id = 0;

  explicit Bench(std::chrono::milliseconds request_limit = std::chrono::seconds(60),
                 std::optional<net::TransportConfig> remote = std::nullopt) {
    if (remote) {
      transport = std::move(*remote);
    } else {
      server = std::make_unique<test_support::HttpsTestServer>();
      add_routes(*server);
      transport = server->transport();
    }
    fw::AppBuilder builder;
    core::register_states(builder);
    builder.invoke_handler(core::dispatch_command);
    auto context = config::generate_context();
    app = *builder.build(core::to_framework_context(std::move(*context)));
    desktop::initialize_preferences(app);
    desktop_http::Settings s;
    s.transport = transport;
    s.request_limit = request_limit;
    app.state<desktop_http::DesktopHttpState>().configure(s);
    fw::WindowConfig w;
    w.label = "main";
    w.url = "tamblor://localhost/today";
    (void)app.build_window(std::move(w));

    // A session cookie in the store, as after a login, and the verification a page asks for.
    fw::Cookie c;
    c.name = "__Secure-better-auth.session_token";
    c.value = "bench-session";
    c.domain = BASE.substr(BASE.find("://") + 3);
    c.secure = true;
    c.http_only = true;
    bool set = false;
    app.get_webview("main")->cookies().set(c, [&](base::Status) { set = true; });
    app.loop().spin_until([&] { return set; }, Clock::now() + std::chrono::seconds(10));
    generation = *app.state<desktop_http::DesktopHttpState>().qualify("owner-1", BASE);
    (void)bridged("/api/auth/get-session");
  }
  ~Bench() {
    bridge_tasks::wait_idle(std::chrono::seconds(10));
    for (auto& w : app.windows()) (void)w.destroy();
    app.loop().pump();
  }

  // A page call of desktop_http_request through the page wire; `settled` sees the answer
  // where the page receives it (wait() would hand out a copy of the whole text).
  void call(const std::string& path, std::function<void(const std::optional<fw::headless::PageAnswer>&)> settled) {
    Json args = {{"request",
                  {{"requestId", "b" + std::to_string(++next_id)},
                   {"generation", generation},
                   {"path", path},
                   {"method", "GET"},
                   {"headers", Json::array()}}}};
    fw::headless::control(app).page_call("main", "desktop_http_request", std::move(args)).on_settled(std::move(settled));
  }

  // One call; the answer's text length (0: it failed).
  std::size_t bridged(const std::string& path) {
    auto size = std::make_shared<std::optional<std::size_t>>();
    call(path, [size](const std::optional<fw::headless::PageAnswer>& a) { *size = a && a->ok ? a->text.size() : 0; });
    app.loop().spin_until([&] { return size->has_value(); }, Clock::now() + std::chrono::seconds(60));
    return size->value_or(0);
  }
};

Bench& bench() {
  static Bench* b = new Bench();  // lives until the process ends, after every benchmark
  return *b;
}

// The same exchange with the bare client: the same headers the bridge sends, the body read
// in the same chunks.
std::size_t direct(net::HttpClient& client, const std::string& path) {
  net::Request req;
  req.url = BASE + path;
  req.headers = {{"cookie", "__Secure-better-auth.session_token=bench-session"}, {"origin", "tamblor://localhost"}};
  auto started = client.start(std::move(req));
  if (!started) return 0;
  auto head = (*started)->wait_head();
  if (!head) return 0;
  std::string body;
  for (;;) {
    auto chunk = (*started)->read_body_chunk(256 * 1024);
    if (!chunk || !*chunk) break;
    body += **chunk;
  }
  return body.size();
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void p50(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
  state.counters["p50_us"] = us[us.size() / 2];
}

void SmallGet_Direct(benchmark::State& state) {
  auto& b = bench();
  net::HttpClient client(b.transport);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!direct(client, "/api/trpc/small")) state.SkipWithError("the direct request failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  p50(state, us);
}

void SmallGet_Bridged(benchmark::State& state) {
  auto& b = bench();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!b.bridged("/api/trpc/small")) state.SkipWithError("the bridged request failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  p50(state, us);
}

void Body8MiB_Direct(benchmark::State& state) {
  auto& b = bench();
  net::HttpClient client(b.transport);
  reset_peak_rss();
  for (auto _ : state)
    if (direct(client, "/api/trpc/big") != BIG) state.SkipWithError("the direct request failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BIG));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void Body8MiB_Bridged(benchmark::State& state) {
  auto& b = bench();
  reset_peak_rss();
  for (auto _ : state)
    if (!b.bridged("/api/trpc/big")) state.SkipWithError("the bridged request failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BIG));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

std::string request_text(bool array_form, std::size_t body_bytes) {
  std::vector<std::uint8_t> body(body_bytes);
  std::mt19937 rng(3);
  for (auto& x : body) x = static_cast<std::uint8_t>(rng());
  const std::string headers = R"([["content-type","application/json"],["x-trpc-source","desktop"]])";
  if (array_form)
    return R"(["r1",3,"/api/trpc/things.create","POST",)" + headers + "," + base::json::encode_bytes(body) + "]";
  return R"({"requestId":"r1","generation":3,"path":"/api/trpc/things.create","method":"POST","headers":)" + headers +
         R"(,"body":)" + base::json::encode_bytes(body) + "}";
}

void RecordDecode(benchmark::State& state, bool array_form) {
  const auto text = request_text(array_form, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = Json::parse(text);
    auto r = desktop_http::decode_desktop_http_request(v);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void RecordDecode_Object(benchmark::State& state) { RecordDecode(state, false); }
void RecordDecode_Array(benchmark::State& state) { RecordDecode(state, true); }

void RecordEncode_Response8MiB(benchmark::State& state) {
  desktop_http::DesktopHttpResponse r;
  r.status = 200;
  r.headers = {{"content-type", "application/octet-stream"}};
  r.body = big_body();
  for (auto _ : state) {
    // The answer as the page wire takes it: the record's JSON with the body beside it.
    auto answer = desktop_http::desktop_http_answer(r);
    benchmark::DoNotOptimize(answer.bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BIG));
}

// ---- memory of large answers, one scenario a process

double rss_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  return 0;
}

// What a scenario's answers came to: how many of each outcome ("ok" or the error code).
using Outcomes = std::map<std::string, int>;

// The page's own side of the wire: calls posted as the page script posts them, answers taken
// as the scripts the native side hands the page to run, which is all a web engine is given.
// Nothing here builds the array of numbers the page script makes of a body: that is the web
// engine's work, in its own process.
struct PageWire {
  Bench& b;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::function<void(bool ok, const std::string& script)>> waiting;

  explicit PageWire(Bench& bench) : b(bench) {
    fw::headless::control(b.app).watch_page("main", [this](const std::string& script) { seen(script); });
  }
  ~PageWire() { fw::headless::control(b.app).watch_page("main", {}); }

  void seen(const std::string& script) {
    static const std::string head = std::string("window.__TAMBLOR_INTERNALS__.__receive(") + R"({"kind":"answer","id":)";
    if (script.compare(0, head.size(), head) != 0) return;
    std::uint64_t id = 0;
    std::size_t at = head.size();
    while (at < script.size() && script[at] >= '0' && script[at] <= '9') id = id * 10 + (script[at++] - '0');
    auto it = waiting.find(id);
    if (it == waiting.end()) return;
    auto settled = std::move(it->second);
    waiting.erase(it);
    settled(script.compare(at, 10, R"(,"ok":true)") == 0, script);
  }

  // A call whose arguments' text names byte views sent beside it ("__BYTES__:<i>").
  void call_with_views(const std::string& cmd, const std::string& args, std::vector<std::vector<std::uint8_t>> parts,
                       std::function<void(bool ok, const std::string& script)> settled) {
    const std::uint64_t id = ++next;
    const std::string binary = parts.empty() ? "" : R"(,"binary":)" + std::to_string(parts.size());
    waiting[id] = std::move(settled);
    fw::headless::control(b.app).page_message("main",
                                              R"({"kind":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd +
                                                  R"(","key":")" + fw::headless::control(b.app).invoke_key() +
                                                  R"(","args":)" + args + binary + "}",
                                              std::move(parts));
  }

  void call(const std::string& path, std::function<void(bool ok, const std::string& script)> settled) {
    const std::uint64_t id = ++next;
    Json request = {{"requestId", "w" + std::to_string(id)},
                    {"generation", b.generation},
                    {"path", path},
                    {"method", "GET"},
                    {"headers", Json::array()}};
    Json message = {{"kind", "invoke"},
                    {"id", id},
                    {"cmd", "desktop_http_request"},
                    {"key", fw::headless::control(b.app).invoke_key()},
                    {"args", {{"request", request}}}};
    waiting[id] = std::move(settled);
    fw::headless::control(b.app).page_message("main", message.dump());
  }

  std::size_t one(const std::string& path) {
    std::optional<std::size_t> size;
    call(path, [&](bool ok, const std::string& script) { size = ok ? script.size() : 0; });
    b.app.loop().spin_until([&] { return size.has_value(); }, Clock::now() + std::chrono::seconds(60));
    return size.value_or(0);
  }
};

// The error code of a failed answer's script, or the outcome's name.
std::string outcome_of(bool ok, const std::string& script) {
  if (ok) return "ok";
  const auto at = script.find(R"("error":")");
  if (at == std::string::npos) return "failed";
  const auto end = script.find('"', at + 9);
  return script.substr(at + 9, end - at - 9);
}

// `count` calls of `path` at once, through the page wire or the headless control; every
// answer is dropped as soon as it is seen. `bytes`: the answers' text.
Outcomes at_once(Bench& b, bool wire, const std::string& path, int count, std::uint64_t& bytes) {
  Outcomes outcomes;
  int settled = 0;
  std::uint64_t total = 0;
  std::optional<PageWire> page;
  if (wire) page.emplace(b);
  for (int i = 0; i < count; ++i) {
    if (wire) {
      page->call(path, [&](bool ok, const std::string& script) {
        ++settled;
        ++outcomes[outcome_of(ok, script)];
        if (ok) total += script.size();
      });
    } else {
      b.call(path, [&](const std::optional<fw::headless::PageAnswer>& a) {
        ++settled;
        ++outcomes[!a ? "page-gone" : a->ok ? "ok" : a->text];
        if (a && a->ok) total += a->text.size();
      });
    }
  }
  b.app.loop().spin_until([&] { return settled == count; }, Clock::now() + std::chrono::minutes(20));
  bytes = total;
  return outcomes;
}

void print_line(const std::string& name, const std::string& figures, const Outcomes& outcomes) {
  std::printf("%-13s %s", name.c_str(), figures.c_str());
  for (const auto& [what, n] : outcomes) std::printf(" %s=%d", what.c_str(), n);
  std::printf("\n");
  std::fflush(stdout);
}

std::string format(const char* f, auto... values) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, f, values...);
  return buffer;
}

// The 8 MiB answer: the bare client, the page wire and the headless control, one of each a
// round (so that a change in the machine's load falls on all three alike), 30 rounds after
// two to warm up.
void ratio8(Bench& b) {
  net::HttpClient client(b.transport);
  PageWire page(b);
  constexpr int ROUNDS = 30;
  Outcomes outcomes;
  double direct_s = 0, page_s = 0, control_s = 0;
  auto timed = [&](const char* what, double& seconds, bool counted, auto&& once) {
    const auto t0 = Clock::now();
    const bool ok = once();
    if (!counted) return;
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    ++outcomes[std::string(what) + (ok ? "_ok" : "_failed")];
  };
  for (int i = 0; i < ROUNDS + 2; ++i) {
    const bool counted = i >= 2;
    timed("direct", direct_s, counted, [&] { return direct(client, "/api/trpc/big") == BIG; });
    timed("page", page_s, counted, [&] { return page.one("/api/trpc/big") > BIG; });
    timed("control", control_s, counted, [&] { return b.bridged("/api/trpc/big") > BIG; });
  }
  print_line("ratio8",
             format("direct_MiB_per_s=%.0f page_MiB_per_s=%.0f control_MiB_per_s=%.0f page_ratio=%.2f "
                    "control_ratio=%.2f peak_MiB=%.0f",
                    ROUNDS * 8 / direct_s, ROUNDS * 8 / page_s, ROUNDS * 8 / control_s, direct_s / page_s,
                    direct_s / control_s, rss_mib("VmHWM:")),
             outcomes);
}

// ---- memory given back after a burst, the service in a process of its own: the resident
// memory before, the peak, and what stays 1, 5 and 10 s after the last answer, while the main
// loop runs idle. The aim: within 128 MiB of before, 5 s after.
//   burst64x8     64 answers of 8 MiB at once through the page wire
//   chunked64x8   the same with bodies of unknown length (chunked)
//   views10k      10,000 calls posted at once, each with a 64 KiB byte view, of a command that
//                 takes no arguments (each refused as it is read, never dispatched); then a
//                 second such burst, whose line is views10k#2 (memory a first burst left is
//                 not reused by the next)
//   posts10k      10,000 bridged POSTs with a 64 KiB byte view as the body, 64 in flight
int run_burst(const std::string& name) {
  Bench& b = *new Bench(std::chrono::minutes(20), server_in_child());
  auto idle_for = [&](Clock::duration d) {
    const auto until = Clock::now() + d;
    b.app.loop().spin_until([] { return false; }, until);
  };
  idle_for(std::chrono::seconds(2));
  const double baseline = rss_mib("VmRSS:");
  const std::vector<std::uint8_t> view(64 << 10, 7);
  const int rounds = name == "views10k" ? 2 : 1;
  for (int round = 1; round <= rounds; ++round) {
    reset_peak_rss();
    Outcomes outcomes;
    std::uint64_t bytes = 0;
    const auto t0 = Clock::now();
    if (name == "burst64x8" || name == "chunked64x8") {
      outcomes = at_once(b, true, name == "burst64x8" ? "/api/trpc/big" : "/api/trpc/chunked", CONCURRENT, bytes);
    } else if (name == "views10k") {
      // Posted all at once, as a page can, faster than they are read: each waits with its
      // view in the main loop's queue, as a backlog of the engine's messages does.
      PageWire page(b);
      int settled = 0;
      for (int i = 0; i < 10'000; ++i)
        b.app.loop().post([&, parts = std::vector<std::vector<std::uint8_t>>{view}]() mutable {
          page.call_with_views("get_tray_shortcut", R"({"x":"__BYTES__:0"})", std::move(parts),
                               [&](bool ok, const std::string& s) {
                                 ++outcomes[outcome_of(ok, s)];
                                 ++settled;
                               });
        });
      b.app.loop().spin_until([&] { return settled == 10'000; }, Clock::now() + std::chrono::minutes(20));
    } else {
      PageWire page(b);
      int sent = 0, settled = 0;
      auto send = [&](auto& self) -> void {
        const std::string args = R"({"request":{"requestId":"p)" + std::to_string(sent) + R"(","generation":)" +
                                 std::to_string(b.generation) +
                                 R"(,"path":"/api/trpc/small","method":"POST","headers":[],"body":"__BYTES__:0"}})";
        ++sent;
        page.call_with_views("desktop_http_request", args, {view}, [&](bool ok, const std::string& s) {
          ++outcomes[outcome_of(ok, s)];
          ++settled;
          if (sent < 10'000) self(self);
        });
      };
      for (int i = 0; i < CONCURRENT; ++i) send(send);
      b.app.loop().spin_until([&] { return settled == 10'000; }, Clock::now() + std::chrono::minutes(20));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double peak = rss_mib("VmHWM:");
    idle_for(std::chrono::seconds(1));
    const double after1 = rss_mib("VmRSS:");
    idle_for(std::chrono::seconds(4));
    const double after5 = rss_mib("VmRSS:");
    idle_for(std::chrono::seconds(5));
    const double after10 = rss_mib("VmRSS:");
    print_line(round == 1 ? name : name + "#" + std::to_string(round),
               format("baseline_MiB=%.0f peak_MiB=%.0f seconds=%.1f idle_1s_MiB=%.0f idle_5s_MiB=%.0f "
                      "idle_10s_MiB=%.0f over_baseline_MiB=%.0f %s",
                      baseline, peak, seconds, after1, after5, after10, after5 - baseline,
                      after5 - baseline <= 128 ? "within_128" : "OVER_128"),
               outcomes);
  }
  std::_Exit(0);
}

const std::vector<std::string> BURSTS = {"burst64x8", "chunked64x8", "views10k", "posts10k"};

const std::vector<std::string> SCENARIOS = {"direct64",  "page64",       "control64", "direct64x64", "page64x64",
                                            "control64x64", "endless64", "ratio8",    "burst64x8",   "chunked64x8",
                                            "views10k",  "posts10k"};

int run_peak(const std::string& name) {
  if (std::find(SCENARIOS.begin(), SCENARIOS.end(), name) == SCENARIOS.end()) {
    std::fprintf(stderr, "no scenario %s\n", name.c_str());
    return 2;
  }
  if (std::find(BURSTS.begin(), BURSTS.end(), name) != BURSTS.end()) return run_burst(name);
  const bool many = name.find("x64") != std::string::npos || name == "endless64";
  // Long enough that every one of 64 answers can wait for room and still arrive: the figure
  // is the memory of all of them delivered, not of those the time limit let through.
  Bench& b = *new Bench(many ? std::chrono::minutes(20) : std::chrono::seconds(60),
                        name == "ratio8" ? std::optional(server_in_child()) : std::nullopt);
  if (name == "ratio8") {
    ratio8(b);
    std::_Exit(0);
  }
  const double setup = rss_mib("VmHWM:");
  const auto t0 = Clock::now();
  Outcomes outcomes;
  std::uint64_t bytes = 0;
  const int count = many ? CONCURRENT : 1;
  if (name.rfind("direct", 0) == 0) {
    std::vector<std::thread> threads;
    std::mutex mu;
    for (int i = 0; i < count; ++i)
      threads.emplace_back([&] {
        net::HttpClient client(b.transport);
        const auto got = direct(client, "/api/trpc/maximal");
        std::lock_guard lock(mu);
        ++outcomes[got == MAXIMAL ? "ok" : "failed"];
        bytes += got;
      });
    for (auto& t : threads) t.join();
  } else {
    outcomes = at_once(b, name.rfind("control", 0) != 0, name == "endless64" ? "/api/trpc/endless" : "/api/trpc/maximal",
                       count, bytes);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  print_line(name,
             format("after_setup_MiB=%.0f peak_MiB=%.0f seconds=%.1f answer_text_MiB=%.0f", setup, rss_mib("VmHWM:"),
                    seconds, bytes / 1048576.0),
             outcomes);
  std::_Exit(0);  // the figure is printed; tearing the server and the app down proves nothing here
}

// Every scenario in a child of its own; the child's peak also comes back from the kernel.
int run_peaks(const char* self) {
  int failures = 0;
  for (const auto& name : SCENARIOS) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string arg = "--peak=" + name;
      execl(self, self, arg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("%-13s failed\n", name.c_str());
      ++failures;
      continue;
    }
    std::printf("%-13s child_maxrss_MiB=%.0f\n", name.c_str(), usage.ru_maxrss / 1024.0);
  }
  return failures ? 1 : 0;
}

// The answer made whole, its body as numbers: what the headless page adds to every bridged
// answer it reads for the control (the web engine's page script does this in its own process).
void RecordExpand_Response8MiB(benchmark::State& state) {
  desktop_http::DesktopHttpResponse r;
  r.status = 200;
  r.body = big_body();
  const auto answer = desktop_http::desktop_http_answer(r);
  for (auto _ : state) {
    auto text = answer.expanded();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BIG));
}

}  // namespace

BENCHMARK(SmallGet_Direct)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SmallGet_Bridged)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Body8MiB_Direct)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Body8MiB_Bridged)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RecordDecode_Object)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(RecordDecode_Array)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(RecordEncode_Response8MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(RecordExpand_Response8MiB)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  core::tune_allocator();  // as the application does at start
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--peak=", 0) == 0) return run_peak(arg.substr(7));
    if (arg == "--peaks") return run_peaks("/proc/self/exe");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

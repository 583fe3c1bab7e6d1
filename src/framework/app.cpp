/*
 * Implements the public application handle and its builder as thin fronts over one shared AppCore.
 * The builder collects hooks, schemes and plug-ins in the core; build() moves the core out, opens
 * the default profile and sets up the plug-ins; run() then makes the start windows, calls the
 * setup hook, loops and tears down. Copies of App share that core, so a change made through one is
 * seen through the others. Using an empty handle for anything that needs the core ends the
 * process.
 */
#include "framework/app.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "framework/app_core.h"
#include "framework/desktop_platform.h"

namespace fw {

using detail::AppCore;

namespace {
AppCore& need(const std::shared_ptr<AppCore>& c) {
  if (!c) {
    std::fprintf(stderr, "an empty application handle was used\n");
    std::abort();
  }
  return *c;
}

// The kernel ends each argument with a zero byte, so "app\0--x\0" is read as {"app", "--x"}. Empty
// arguments are kept, which a restart needs to pass on the same list.
std::vector<std::string> read_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

// The pointers lead into argv's strings, which must stay unchanged until execv; the closing null
// marks the end of the list. Buffered output is flushed first because a successful execv discards
// it with the old process image.
void exec_self(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  ::execv("/proc/self/exe", args.data());
  std::perror("restarting the application failed");
}

// An empty HOME counts as unset; the user database is asked next.
base::Result<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return base::err("no home folder could be found for this user");
}

// A variable that is unset, empty or relative is ignored in favour of the fallback under the home
// folder. With identifier "a.b", XDG_CACHE_HOME=/tmp/c gives /tmp/c/a.b, and XDG_CACHE_HOME=c
// gives ~/.cache/a.b. The path is only computed; the caller makes the folder.
base::Result<std::filesystem::path> xdg(const char* var, const char* fallback, const std::string& identifier) {
  std::filesystem::path base;
  if (const char* v = std::getenv(var); v && *v == '/') {
    base = v;
  } else {
    auto home = home_dir();
    if (!home) return base::err(home.error());
    base = *home / fallback;
  }
  // Without this the result would be the shared base folder itself, mixing the application's files
  // with those of others.
  if (identifier.empty()) return base::err("the application has no identifier");
  return base / identifier;
}
}  // namespace

detail::AppCore& detail::core_of(const App& app) { return need(app.core_); }

// The core is still held while handle_going runs, so its count of handles includes this one. A
// moved-from or default-made handle has no core and skips it.
App::~App() {
  if (core_) AppCore::handle_going(core_);
}

// ---- App ---------------------------------------------------------------------------------

StateRegistry& App::states() const { return need(core_).states; }
EventLoop& App::loop() const { return need(core_).loop(); }
TaskPool& App::tasks() const { return need(core_).tasks; }
BlockingPool& App::blocking() const { return need(core_).blocking; }

std::optional<Window> App::get_window(std::string_view label) const {
  // need() has ruled out an empty handle by the time core_ is used directly below; the other
  // main-thread methods rely on the same order.
  need(core_).require_main("App::get_window");
  if (auto r = core_->find(label)) return core_->handle(r);
  return std::nullopt;
}
std::optional<Webview> App::get_webview(std::string_view label) const {
  need(core_).require_main("App::get_webview");
  if (auto r = core_->find(label)) return Webview(core_, r);
  return std::nullopt;
}
std::vector<Window> App::windows() const {
  need(core_).require_main("App::windows");
  std::vector<Window> out;
  for (auto& r : core_->windows)
    if (r->alive) out.push_back(core_->handle(r));
  return out;
}
base::Result<Window> App::build_window(WindowConfig config) const {
  return need(core_).build_window(std::move(config));
}

void App::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  need(core_).emit(std::nullopt, std::string(event), payload);
}
void App::emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) const {
  need(core_).emit(std::string(label), std::string(event), payload);
}

// The references returned here and below point into the core, so the caller needs a live handle
// for as long as it uses them.
const AppInfo& App::info() const { return need(core_).context.info; }
const std::vector<WindowConfig>& App::window_templates() const { return need(core_).context.window_templates; }
const WindowIcon& App::default_window_icon() const { return need(core_).context.default_icon; }
const std::string& App::invoke_key() const { return need(core_).invoke_key; }
const std::any& App::product_any() const { return need(core_).context.product; }

base::Result<std::filesystem::path> App::config_dir() const {
  return xdg("XDG_CONFIG_HOME", ".config", need(core_).context.info.identifier);
}
base::Result<std::filesystem::path> App::data_dir() const { return config_dir(); }
base::Result<std::filesystem::path> App::cache_dir() const {
  return xdg("XDG_CACHE_HOME", ".cache", need(core_).context.info.identifier);
}

std::vector<Monitor> App::monitors() const {
  need(core_).require_main("App::monitors");
  return core_->backend->monitors();
}
// Empty when no monitor is marked primary; unlike build_window in the core, it does not fall back
// to the first one.
std::optional<Monitor> App::primary_monitor() const {
  for (auto& m : monitors())
    if (m.primary) return m;
  return std::nullopt;
}

int App::run(RunHandler handler) const {
  AppCore& c = need(core_);
  // The thread that runs the application becomes its main thread.
  c.backend->bind_main_thread();
  c.run_handler = std::move(handler);
  // Gives the setup hook the non-const App it takes, and holds the core until run() returns.
  App self = *this;
  for (auto& t : c.context.window_templates) {
    // Templates not marked for creation stay available through window_templates() for later use.
    if (!t.create) continue;
    if (auto w = c.build_window(t); !w) {
      std::fprintf(stderr, "Failed to setup app: error encountered while creating the window \"%s\": %s\n",
                   t.label.c_str(), w.error().c_str());
      // Closes the windows already built and stops the pools, so a failed start leaves nothing
      // running.
      c.teardown();
      return 101;
    }
  }
  if (c.setup_hook) {
    base::Status st = base::err("the setup hook failed with an exception");
    try {
      st = c.setup_hook(self);
    } catch (const std::exception& e) {
      st = base::err(std::string("the setup hook failed with an exception: ") + e.what());
    }
    if (!st) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", st.error().c_str());
      std::fflush(stderr);
      c.teardown();
      return 101;
    }
  }
  c.run_event(RunEvent{});  // Ready
  // Blocks until the loop quits. request_exit stores exit_code and restart in the core before
  // quitting, so both are final when read below.
  c.backend->run_loop();
  RunEvent exit_ev;
  exit_ev.kind = RunEventKind::Exit;
  exit_ev.exit_code = c.exit_code;
  exit_ev.restart = c.restart;
  c.run_event(exit_ev);
  // What is needed after the teardown is copied out first.
  int code = c.exit_code;
  bool restart = c.restart;
  auto argv = c.options.argv ? *c.options.argv : c.argv;
  auto restart_exec = c.options.restart_exec;
  // Comes before the restart because a successful execv never returns: plug-ins would miss on_exit
  // and no destructor would run.
  c.teardown();
  if (restart) {
    if (restart_exec)
      restart_exec(argv);
    else
      exec_self(argv);  // returns only on failure
  }
  return code;
}

// Only queues the request, so it returns before any handler has seen it. Requests handled after an
// exit has been accepted are ignored.
void App::request_exit(int code) const { need(core_).request_exit(code, false); }
// Handlers still get ExitRequested, but prevent_exit() does not stop a restart.
void App::request_restart() const { need(core_).request_exit(0, true); }
// Skips the run events and the teardown. A replacement function may return, so callers must not
// count on the process being gone.
void App::exit_process(int code) const {
  auto& c = need(core_);
  if (c.options.exit_process) {
    c.options.exit_process(code);
    return;
  }
  std::fflush(nullptr);
  std::exit(code);
}

GlobalShortcuts& App::global_shortcuts() const {
  need(core_).require_main("App::global_shortcuts");
  return *core_->shortcuts;
}
Opener& App::opener() const {
  need(core_).require_main("App::opener");
  return *core_->opener;
}
Clipboard& App::clipboard() const {
  need(core_).require_main("App::clipboard");
  return *core_->clipboard;
}
std::string_view App::backend_name() const { return need(core_).backend->name(); }
headless::Control* App::headless() const { return need(core_).backend->control(); }
bool App::supports(Capability c) const { return need(core_).backend->supports(c); }

DesktopPlatform& desktop(const App& app) { return detail::core_of(app).backend->desktop(); }

// ---- AppBuilder ----------------------------------------------------------------------------

AppBuilder::AppBuilder() : AppBuilder(std::unique_ptr<Backend>()) {}
AppBuilder::AppBuilder(std::unique_ptr<Backend> backend)
    // The last handle may go on one of the application's own workers (a task that kept a copy):
    // the teardown then runs right there, and the pools let that worker go instead of joining it.
    : core_(std::make_shared<AppCore>(std::move(backend))) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

StateRegistry& AppBuilder::states() { return need(core_).states; }
AppBuilder& AppBuilder::on_page_load(PageLoadHook hook) {
  need(core_).page_load_hook = std::move(hook);
  return *this;
}
// A null plug-in is ignored. The order of adding is also the order in which init scripts are
// injected and events are delivered.
AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  if (plugin) need(core_).plugins.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  return register_uri_scheme(std::move(scheme), SchemeOptions{}, std::move(handler));
}
AppBuilder& AppBuilder::register_uri_scheme(std::string scheme, SchemeOptions options, SchemeHandler handler) {
  auto& c = need(core_);
  if (c.schemes.count(scheme)) {
    std::fprintf(stderr, "the URL scheme \"%s\" is registered twice\n", scheme.c_str());
    std::abort();
  }
  // Stored before the next line moves the scheme name away.
  c.scheme_options[scheme] = options;
  c.schemes.emplace(std::move(scheme), std::move(handler));
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  need(core_).invoke_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  need(core_).setup_hook = std::move(hook);
  return *this;
}
// Replaces the whole set, so a second call drops what the first one gave. Call it before build(),
// which reads argv from it.
AppBuilder& AppBuilder::options(BuildOptions options) {
  need(core_).options = std::move(options);
  return *this;
}

base::Result<App> AppBuilder::build(Context context) {
  if (!core_) return base::err("the builder was already used");
  // Leaves the builder empty: a second build() returns the error above, while its other methods
  // would abort in need().
  auto core = std::move(core_);
  core->context = std::move(context);
  core->argv = core->options.argv ? *core->options.argv : read_cmdline();
  core->backend->attach(core);
  // The default profile, with every scheme registered, before any window can load a page.
  auto profile = core->open_profile(false);
  if (!profile) {
    // The core is not marked built yet, so this teardown calls no plug-in's on_exit.
    core->teardown();
    return base::err("the default web profile could not be opened: " + profile.error());
  }
  core->default_profile = std::move(*profile);
  // From here a teardown calls on_exit on every plug-in, including those whose setup has not run
  // yet.
  core->built = true;
  App app(core);
  for (std::size_t i = 0; i < core->plugins.size(); ++i) {
    Plugin& p = *core->plugins[i];
    base::Status st = base::err("");
    try {
      st = p.setup(app);
    } catch (const std::exception& e) {
      st = base::err(std::string(e.what()));
    }
    if (!st) {
      // Put together before the teardown, which destroys the plug-ins and with them the one p
      // refers to.
      std::string msg = "the plug-in \"" + p.name() + "\" failed to set up: " + st.error();
      core->teardown();
      return base::err(msg);
    }
  }
  return app;
}

}  // namespace fw

#include "core/app.h"

#include <malloc.h>

#include <mutex>

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "attachments/local.h"
#include "attachments/revocations.h"
#include "attachments/states.h"
#include "bridge/startup_session.h"
#include "bridge/states.h"
#include "bridge/tasks.h"
#include "config/origins.h"
#include "core/bundle_scheme.h"
#include "core/dispatcher.h"
#include "core/events.h"
#include "core/plugin_gate.h"
#include "core/schemes.h"
#include "shell/desktop.h"
#include "shell/desktop_state.h"
#include "startup/startup.h"
#include "startup/states.h"

namespace core {

namespace {

// A plug-in whose set-up fails: the seam for a failing build.
class FailingPlugin : public fw::Plugin {
 public:
  explicit FailingPlugin(std::string error) : error_(std::move(error)) {}
  std::string name() const override { return "failing-build"; }
  base::Status setup(fw::App&) override { return base::err(error_); }

 private:
  std::string error_;
};

struct ContextJob {
  std::function<base::Result<config::AppContext>()> make;
  std::optional<base::Result<config::AppContext>> result;
};

void* make_context_on_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result.emplace(job->make());
  } catch (const std::exception& e) {
    job->result.emplace(base::err(std::string(e.what())));
  } catch (...) {
    job->result.emplace(base::err(std::string("unknown failure")));
  }
  return nullptr;
}

// Makes the configuration context on a thread of its own with a stack of `stack_size`
// bytes, and waits for it.
base::Result<config::AppContext> make_context_with_stack(ContextJob& job, std::size_t stack_size) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) {
    return base::err("unable to create thread with 8MiB stack: " + std::string(std::strerror(e)));
  }
  pthread_t thread;
  int e = pthread_attr_setstacksize(&attr, stack_size);
  if (e == 0) e = pthread_create(&thread, &attr, make_context_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (e != 0) return base::err("unable to create thread with 8MiB stack: " + std::string(std::strerror(e)));
  pthread_setname_np(thread, "gen-context");
  pthread_join(thread, nullptr);
  if (!job.result) return base::err(std::string("the context thread ended without a result"));
  if (!job.result->ok()) {
    return base::err("the generated configuration context failed during its creation: " + job.result->error());
  }
  return std::move(*job.result);
}

}  // namespace

fw::Context to_framework_context(config::AppContext ctx) {
  fw::Context out;
  const auto& id = ctx.configuration.identity;
  out.info = {id.product_name, id.version, id.identifier};
  for (const auto& t : ctx.configuration.windows) out.window_templates.push_back(desktop::to_window_config(t));
  if (const auto* icon = ctx.default_window_icon) {
    out.default_icon = {icon->rgba.data(), static_cast<int>(icon->width), static_cast<int>(icon->height)};
  }
  out.bundle_scheme = std::string(config::LOCAL_BUNDLE_SCHEME);
  // Every web view answers the bundle's scheme from the embedded map. Without the binding
  // plug-in of start-up, a web view is bound on its first request.
  out.bundle_handler =
      bundle_scheme_handler(ctx.assets ? *ctx.assets : config::EMBEDDED_ASSET_MAP, std::make_shared<BundleOrigins>());
  out.plugin_gate = std::make_shared<GrantsGate>(ctx.authority);
  out.args_as_text = args_as_text;
  out.takes_byte_views = takes_byte_views;
  out.product = std::move(ctx);
  return out;
}

const std::vector<std::string>& window_state_deny_list() {
  static const std::vector<std::string> list = {"quick-add",
                                                "tray",
                                                "main",
                                                "developer-settings",
                                                "offline-migration-control",
                                                "offline-migration-source",
                                                "offline-migration-target"};
  return list;
}

void register_states(fw::AppBuilder& builder, const std::function<void(std::string_view)>& on_step,
                     base::Clock& clock) {
  auto trace = [&](std::string_view step) {
    if (on_step) on_step(step);
  };
  auto shell = std::make_shared<desktop::DesktopState>();
  desktop_startup::install_gates(*shell);
  builder.manage(std::move(shell));
  trace("state:DesktopState");
  auto http = std::make_shared<desktop_http::DesktopHttpState>();
  desktop_attachments::install_revocations(*http);
  builder.manage(std::move(http));
  trace("state:DesktopHttpState");
  builder.manage(std::make_shared<desktop_login::DesktopLoginState>());
  trace("state:DesktopLoginState");
  builder.manage(std::make_shared<desktop_attachment_download::DesktopDownloadState>());
  trace("state:DesktopDownloadState");
  builder.manage(std::make_shared<desktop_attachment_upload::DesktopUploadState>());
  trace("state:DesktopUploadState");
  builder.manage(std::make_shared<desktop_migration::DesktopMigrationState>());
  trace("state:DesktopMigrationState");
  builder.manage(std::make_shared<desktop_sync::DesktopSyncState>());
  trace("state:DesktopSyncState");
  auto startup = std::make_shared<desktop_startup::DesktopStartupState>(clock);
  desktop_login::install_startup_session(*startup);
  builder.manage(std::move(startup));
  trace("state:DesktopStartupState");
  builder.manage(std::make_shared<desktop_local_attachment::DesktopLocalAttachmentState>());
  trace("state:DesktopLocalAttachmentState");
}

base::Result<fw::App, int> assemble(RunOptions& options) {
  auto trace = [&](std::string_view step) {
    if (options.trace) options.trace(step);
  };

  fw::AppBuilder builder = options.make_builder ? options.make_builder() : fw::AppBuilder();
  builder.options(options.build);

  builder.on_page_load(handle_page_load);
  trace("page-load-hook");

  auto after_second = options.after_second_instance;
  fw::SingleInstanceOptions single_instance = options.single_instance;
  // Only the launch that holds the instance looks for the leftovers of an earlier run under
  // our temporary names. Another launch may hold an instance of its own (its runtime folder
  // differs): the sweep leaves alone every entry whose lock a live launch holds.
  single_instance.when_held = [also = std::move(single_instance.when_held)](fw::App& app) {
    desktop_local_attachment::sweep_leftovers(app);
    if (also) also(app);
  };
  builder.plugin(fw::single_instance(
      [after_second](fw::App& app, std::vector<std::string> argv, std::string cwd) {
        handle_second_instance(app, argv, cwd);
        if (after_second) after_second(app, argv);
      },
      std::move(single_instance)));
  trace("plugin:single-instance");

  builder.register_uri_scheme(std::string(config::START_SCHEME), serve_start_page);
  trace("scheme:tamblor-start");
  builder.register_uri_scheme(std::string(config::SETTINGS_SCHEME), serve_developer_settings);
  trace("scheme:tamblor-settings");
  builder.register_uri_scheme(std::string(config::MIGRATION_SCHEME), serve_migration_control_page);
  trace("scheme:tamblor-migration");

  builder.plugin(fw::clipboard());
  trace("plugin:clipboard");
  builder.plugin(updater_plugin(options.updater_options));
  trace("plugin:updater");
  builder.plugin(fw::process());
  trace("plugin:process");
  builder.plugin(fw::opener(fw::OpenerOptions{.link_click_script = true, .check_url = check_open_url}));
  trace("plugin:opener");
  builder.plugin(fw::positioner());
  trace("plugin:positioner");
  builder.plugin(fw::window_state(window_state_deny_list()));
  trace("plugin:window-state");
  builder.plugin(fw::global_shortcut(handle_shortcut_event));
  trace("plugin:global-shortcut");
  if (options.fail_build) builder.plugin(std::make_unique<FailingPlugin>(*options.fail_build));
  // Binds each web view to its origin when it is built, for the bundle's scheme handler.
  auto bundle_origins = std::make_shared<BundleOrigins>();
  builder.plugin(bundle_origin_binder(bundle_origins));

  register_states(builder, trace);

  auto dispatcher = Dispatcher::make(product_registry());
  if (!dispatcher) {
    std::cerr << dispatcher.error() << "\n";
    return base::Err<int>{STARTUP_FAILURE};
  }
  builder.invoke_handler(std::move(*dispatcher));
  trace("dispatcher");
  builder.setup(setup_app);
  trace("setup-hook");

  ContextJob job;
  job.make = options.make_context ? options.make_context : config::generate_context;
  auto context = make_context_with_stack(job, options.context_stack_size);
  if (!context) {
    std::cerr << context.error() << "\n";
    return base::Err<int>{STARTUP_FAILURE};
  }
  trace("context");

  const config::AssetMap& assets = context->assets ? *context->assets : config::EMBEDDED_ASSET_MAP;
  fw::Context framework_context = to_framework_context(std::move(*context));
  framework_context.bundle_handler = bundle_scheme_handler(assets, bundle_origins);
  auto app = builder.build(std::move(framework_context));
  if (!app) {
    std::cerr << "error while running the application: " << app.error() << "\n";
    return base::Err<int>{STARTUP_FAILURE};
  }
  trace("build");

  auto notifications =
      options.notifications_setup ? options.notifications_setup(*app) : desktop_notifications::setup(*app);
  if (!notifications) {
    std::cerr << "failed to initialize notifications: " << notifications.error() << "\n";
    return base::Err<int>{STARTUP_FAILURE};
  }
  trace("notifications");
  return *app;
}

// The page wire moves chunks of a few hundred kilobytes to a few megabytes, one after another.
// With glibc's defaults each such buffer is given back to the system when freed and faulted in
// again for the next message (a page-wire upload after a download ran at a tenth of its
// speed). Set once at start: buffers up to 32 MiB come from the heap, and the heap keeps up to
// 64 MiB of free memory at its top instead of trimming it at once. Larger blocks (a 64 MiB
// response) are still mapped and unmapped on their own.
//
// One arena for every thread: with an arena per thread (up to eight a core), each bridged
// request's thread faulted in memory of its own and kept it at its arena's top, which
// malloc_trim never returns (64 answers of 8 MiB at once left 1.1 GB with the idle process,
// and took four times as long). In one arena the threads reuse each other's freed memory, and
// what a burst leaves is given back by base::memory once it is over (note_large_work).
void tune_allocator() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_ARENA_MAX, 1);
  });
#endif
}

int run_with(RunOptions options) {
  tune_allocator();
  auto trace = [&](std::string_view step) {
    if (options.trace) options.trace(step);
  };
  auto app = assemble(options);
  if (!app) return app.error();

  if (options.before_loop) options.before_loop(*app);
  trace("event-loop");
  auto after_event = options.after_run_event;
  return app->run([after_event](fw::App& a, const fw::RunEvent& event) {
    handle_run_event(a, event);
    if (after_event) after_event(a, event);
  });
}

void end_process(int code) {
  // What the bridge still runs (a request whose answer waits for room, a sync stream, a
  // login exchange) is stopped: every wait of theirs ends, and they are given a moment to
  // go before the process ends under them.
  (void)bridge_tasks::end_all(BRIDGE_END_LIMIT);
  std::exit(code);
}

void run() { end_process(run_with({})); }

void run(std::function<fw::AppBuilder()> make_builder) {
  RunOptions options;
  options.make_builder = std::move(make_builder);
  end_process(run_with(std::move(options)));
}

}  // namespace core

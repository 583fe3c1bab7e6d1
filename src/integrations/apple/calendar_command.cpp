#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "base/memory_release.h"
#include "base/url.h"
#include "config/origins.h"
#include "integrations/apple/calendar.h"
#include "integrations/apple/calendar_files.h"
#include "shell/desktop.h"

namespace apple_calendar {

namespace {

// The business-window rule of the calendar import: the main window, its page on the local
// bundle or on the service's own origin, without credentials in the URL.
base::Status check_import_caller(const fw::App& app, const fw::Window& window) {
  const base::Status denied = base::err("DESKTOP_CALLER_DENIED");
  if (window.label() != "main") return denied;
  auto text = window.webview().url();
  if (!text) return denied;
  auto page = base::Url::parse(*text);
  if (!page || !page->username().empty() || !page->password().empty()) return denied;
  if (page->scheme() == config::LOCAL_BUNDLE_SCHEME && page->has_host() && page->host() == "localhost") return {};
  auto service = base::Url::parse(desktop::current_base_url(app));
  if (service && !page->is_opaque_origin() && !service->is_opaque_origin() && page->origin() == service->origin())
    return {};
  return denied;
}

constexpr const char* IMPORT_LOST = "Failed to receive Apple Calendar import result.";

// One import on its way through the blocking pool. It holds no application or window: the
// window may close and the application may begin to exit while the files are read. It is
// answered once; an import dropped unrun (the pool already stopping) or ended without an
// answer still answers the page.
struct ImportJob {
  AppleCalendarImportParams params;
  std::unique_ptr<CalendarStore> store;
  std::function<void(commands::Outcome)> done;

  void answer(commands::Outcome outcome) {
    if (!done) return;
    auto d = std::move(done);
    done = nullptr;
    d(std::move(outcome));
  }
  void run(std::stop_token stop) {
    try {
      // The application quitting ends the read where it is.
      store->stop_on(std::move(stop));
      // Room for the page script that is made around the text.
      auto text = import_apple_calendar_text(std::move(params), *store, 256);
      if (!text) return answer(base::err(std::string(text.error())));
      // What reading and describing the events took (some times the answer), and the
      // answer's own text and script, are given back once imports go quiet: noted when the
      // page has the answer (or it went nowhere), which for a large answer can be long after it
      // was written.
      fw::RawAnswer raw{std::move(*text), {}};
      raw.keep =
          std::shared_ptr<void>(nullptr, [size = raw.json.size()](void*) { base::memory::note_large_work(size); });
      answer(commands::Answer::raw_json(std::move(raw)));
    } catch (const std::exception& e) {
      answer(base::err(std::string("internal error: ") + e.what()));
    } catch (...) {
      answer(base::err(std::string("internal error")));
    }
  }
  ~ImportJob() { answer(base::err(std::string(IMPORT_LOST))); }
};

}  // namespace

void import_apple_calendar(const fw::App& app, const fw::Window& window, AppleCalendarImportParams params,
                           std::function<void(commands::Outcome)> done) {
  if (auto s = check_import_caller(app, window); !s) return done(base::err(s.error()));
  std::unique_ptr<CalendarStore> store;
  if (auto* source = app.try_state<CalendarStoreSource>(); source && source->open) {
    store = source->open();
  } else {
    store = std::make_unique<FileCalendarStore>(calendar_folder());
  }
  auto job = std::make_shared<ImportJob>();
  job->params = std::move(params);
  job->store = std::move(store);
  job->done = std::move(done);
  // Reading a calendar of many megabytes takes seconds: the main thread goes on running
  // its windows and commands meanwhile, and the page is answered from the worker.
  try {
    app.blocking().spawn([job](std::stop_token stop) {
      if (stop.stop_requested()) return;  // the application is exiting: the job answers as dropped
      job->run(std::move(stop));
    });
  } catch (const std::exception& e) {
    job->answer(base::err(std::string("Failed to start the calendar import: ") + e.what()));
  }
}

}  // namespace apple_calendar

#include <atomic>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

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

// The store's reads, each on a thread of its own while the main thread goes on running its
// windows and commands: reading a calendar of many megabytes takes seconds. Access and the
// import's own steps stay on the main thread, and the import waits for each read in turn.
class ReadOffMainThread : public CalendarStore {
 public:
  ReadOffMainThread(fw::EventLoop& loop, std::unique_ptr<CalendarStore> inner)
      : loop_(loop), inner_(std::move(inner)) {}

  Authorization authorization_status() override { return inner_->authorization_status(); }
  base::Result<Authorization> request_full_access() override { return inner_->request_full_access(); }
  base::Result<std::vector<CalendarRecord>> calendars() override {
    return off_main([&] { return inner_->calendars(); });
  }
  base::Result<std::vector<EventRecord>> events(const std::string& calendar_id, SystemTime start,
                                                SystemTime end) override {
    return off_main([&] { return inner_->events(calendar_id, start, end); });
  }

 private:
  template <class Read>
  std::invoke_result_t<Read> off_main(Read&& read) {
    using Answer = std::invoke_result_t<Read>;
    if (!loop_.is_main_thread()) return read();
    std::optional<Answer> answer;
    std::atomic<bool> done{false};
    std::thread reader;
    try {
      reader = std::thread([&] {
        try {
          answer.emplace(read());
        } catch (const std::exception& e) {
          answer.emplace(base::err(std::string("Reading the calendars failed: ") + e.what()));
        } catch (...) {
          answer.emplace(base::err(std::string("Reading the calendars failed")));
        }
        done.store(true);
        loop_.post([] {});  // wakes the wait below at once
      });
    } catch (const std::system_error&) {
      return read();  // no thread to be had: read here
    }
    // The reader always ends, so the wait needs no limit of its own: when the loop stops
    // pumping (it closed), the join waits for the reader.
    loop_.spin_until([&] { return done.load(); }, fw::Clock::now() + std::chrono::hours(24));
    reader.join();
    return std::move(*answer);
  }

  fw::EventLoop& loop_;
  std::unique_ptr<CalendarStore> inner_;
};

}  // namespace

base::Result<base::json::Json> import_apple_calendar(const fw::App& app, const fw::Window& window,
                                                     AppleCalendarImportParams params) {
  if (auto s = check_import_caller(app, window); !s) return base::err(s.error());
  std::unique_ptr<CalendarStore> store;
  if (auto* source = app.try_state<CalendarStoreSource>(); source && source->open) {
    store = source->open();
  } else {
    store = std::make_unique<FileCalendarStore>(calendar_folder());
  }
  ReadOffMainThread reads(app.loop(), std::move(store));
  auto result = import_apple_calendar_sync(std::move(params), reads);
  if (!result) return base::err(result.error());
  return to_json(*result);
}

}  // namespace apple_calendar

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
  auto result = import_apple_calendar_sync(std::move(params), *store);
  if (!result) return base::err(result.error());
  return to_json(*result);
}

}  // namespace apple_calendar

/*
 * Stands between the page and the process-wide request queue. Each handler runs check_window first
 * and reaches QUEUE() only when that passes, so a refused call leaves the queue as it was. The
 * handlers keep no state; ids go to the queue as received and its result becomes the command's
 * result.
 */
#include "base/url.h"
#include "integrations/apple/commands.h"
#include "integrations/apple/queue.h"
#include "shell/desktop.h"

namespace app_intents {

base::Status check_window(const fw::App& app, const fw::Window& window) {
  if (window.label() != "main") return base::err("App Intents require the main window");
  // Both addresses are read anew on each call, so a page that has navigated since its last command
  // is judged by where it is now.
  auto base_url = base::Url::parse(desktop::current_base_url(app));
  if (!base_url) return base::err(base_url.error());
  auto page = window.webview().url();
  if (!page) return base::err(page.error());
  auto page_url = base::Url::parse(*page);
  if (!page_url) return base::err(page_url.error());
  // Opaque origins equal no other origin.
  if (page_url->is_opaque_origin() || base_url->is_opaque_origin() || page_url->origin() != base_url->origin())
    return base::err("Inactive Tamblor environment");
  return {};
}

base::Result<base::json::Json> desktop_intents_ready(const fw::App& app, const fw::Window& window,
                                                     const std::optional<std::string>& owner_id,
                                                     const std::string& session_id) {
  // The error is wrapped again because this handler returns a Json result, while check_window
  // returns a plain Status that the other handlers can pass on as it is.
  if (auto s = check_window(app, window); !s) return base::err(s.error());
  return QUEUE().ready(owner_id, session_id);
}

base::Status desktop_intents_validate(const fw::App& app, const fw::Window& window, const std::string& request_id,
                                      const std::string& owner_id, const std::string& session_id) {
  if (auto s = check_window(app, window); !s) return s;
  return QUEUE().validate(request_id, owner_id, session_id);
}

base::Status desktop_intents_resolve(const fw::App& app, const fw::Window& window, const std::string& request_id,
                                     const std::string& owner_id, const std::string& session_id,
                                     const base::json::Json& result) {
  if (auto s = check_window(app, window); !s) return s;
  return QUEUE().resolve(request_id, owner_id, session_id, result);
}

base::Status desktop_intents_unready(const fw::App& app, const fw::Window& window, const std::string& session_id) {
  if (auto s = check_window(app, window); !s) return s;
  return QUEUE().unready(session_id);
}

}  // namespace app_intents

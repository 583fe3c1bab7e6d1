/*
 * Answers three kinds of page request with responses built in memory, without looking at the
 * request. The start page is rendered each time from the current base URL, while the other two
 * have fixed bodies and carry the static page policy.
 */
#include "core/schemes.h"

#include "base/json.h"
#include "core/pages.h"
#include "shell/desktop.h"

namespace core {

namespace {
// Must match the spelling in the start page's template, or the page goes out without its URL.
constexpr std::string_view START_URL_PLACEHOLDER = "window.__TAMBLOR_START_URL__";
}

std::string render_start_page(std::string_view start_url) {
  // The URL goes in as a JSON string literal, so nothing in it can end the string; "<" is
  // escaped as well, so nothing in it can end the script element either.
  std::string literal;
  for (char ch : base::json::compact(base::json::Json(std::string(start_url)))) {
    if (ch == '<')
      literal += "\\u003c";
    else
      literal.push_back(ch);
  }
  std::string page;
  std::string_view rest = pages::START_PAGE;
  // The search resumes after each placeholder in the template, so inserted text is never searched
  // again and the loop ends.
  for (auto at = rest.find(START_URL_PLACEHOLDER); at != std::string_view::npos;
       at = rest.find(START_URL_PLACEHOLDER)) {
    page.append(rest.substr(0, at));
    page.append(literal);
    rest.remove_prefix(at + START_URL_PLACEHOLDER.size());
  }
  page.append(rest);
  return page;
}

void serve_start_page(fw::App& app, const std::string&, const fw::SchemeRequest&, fw::SchemeResponder responder) {
  fw::SchemeResponse r;
  r.status = 200;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  r.body = render_start_page(desktop::current_base_url(app) + "/today");
  responder.respond(std::move(r));
}

void serve_developer_settings(fw::App&, const std::string&, const fw::SchemeRequest&, fw::SchemeResponder responder) {
  fw::SchemeResponse r;
  // Every request gets this refusal; no settings page is served.
  r.status = 403;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Security-Policy", std::string(STATIC_PAGE_CSP)}};
  r.body = "Developer settings unavailable";
  responder.respond(std::move(r));
}

void serve_migration_control_page(fw::App&, const std::string&, const fw::SchemeRequest&,
                                  fw::SchemeResponder responder) {
  fw::SchemeResponse r;
  r.status = 200;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Security-Policy", std::string(STATIC_PAGE_CSP)}};
  r.body = std::string(pages::MIGRATION_CONTROL_PAGE);
  responder.respond(std::move(r));
}

}  // namespace core

// The handlers of the application's three own URL schemes.
#pragma once

#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/scheme.h"

namespace core {

inline constexpr std::string_view STATIC_PAGE_CSP =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src ipc: http://ipc.localhost";

void serve_start_page(fw::App& app, const std::string& label, const fw::SchemeRequest& request,
                      fw::SchemeResponder responder);
void serve_developer_settings(fw::App& app, const std::string& label, const fw::SchemeRequest& request,
                              fw::SchemeResponder responder);
void serve_migration_control_page(fw::App& app, const std::string& label, const fw::SchemeRequest& request,
                                  fw::SchemeResponder responder);

// The start page for `start_url` (the service's today page).
std::string render_start_page(std::string_view start_url);

}  // namespace core

// The bridge's gate and the operations on its qualification (the per-login tie between the
// local web application's pages, one signed-in owner, one service origin and one generation).
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "bridge/states.h"
#include "framework/app.h"
#include "framework/window.h"

namespace desktop_http {

// The calling window's page passes the caller rule, a qualification is installed with this
// generation and the service's base URL is still its API origin: a copy of it. Otherwise
// "DESKTOP_CALLER_DENIED", "DESKTOP_STATE_UNAVAILABLE", "DESKTOP_NOT_QUALIFIED" or
// "DESKTOP_GENERATION_CHANGED". Any thread (the page URL is read on the main thread).
base::Result<Qualification> qualification(const fw::App& app, const fw::Window& window, std::uint64_t generation,
                                          std::stop_token stop = {});

// Under the caller's lock: drops the qualification of `generation`, advances the counter and
// aborts every other request in flight; the sign-out request's own entry stays.
base::Status revoke_for_signout(Inner& inner, std::uint64_t generation, const std::string& request_id);

// Clears the verification and the cookie identity when `generation` is still current.
void reject_remote_auth(const fw::App& app, std::uint64_t generation);

// Under the caller's lock: the installed qualification of `generation`.
base::Result<Qualification*> active_qualification(Inner& inner, std::uint64_t generation);

// The owner id of the gate's copy (verification not required).
base::Result<std::string> local_attachment_owner(const fw::App& app, const fw::Window& window,
                                                 std::uint64_t generation);

}  // namespace desktop_http

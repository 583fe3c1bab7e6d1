// Test seams of tamblor-headless only (the application itself reads none of them), taken
// from the environment at start (docs/headless.md):
//   TAMBLOR_HEADLESS_CONNECT_TO  "host:port:to_host:to_port", several joined with ",": where the
//                                bridge's HTTP client connects for those hosts (and no proxy)
//   TAMBLOR_HEADLESS_CA_FILE     a PEM file: the bridge's HTTP client trusts it alone
// The self-update component's client connects and trusts the same way.
//   TAMBLOR_HEADLESS_QUALIFY     an owner id: the bridge is qualified for it with the service's
//                                base URL, as the local web application's bootstrap would
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "net/http_types.h"

namespace app {

struct SeamsApplied {
  std::optional<std::uint64_t> generation;  // TAMBLOR_HEADLESS_QUALIFY's qualification
  std::vector<std::string> errors;          // a seam that could not be read or applied
};

// main, before the event loop runs.
SeamsApplied apply_test_seams(fw::App& app);

// The connect-to and CA seams as a transport (none when neither is set), or why they cannot
// be read.
base::Result<std::optional<net::TransportConfig>> transport_seams();

}  // namespace app

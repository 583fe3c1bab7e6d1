// The page bridge's gate for plug-in commands: the capability grants of the configuration
// context, and the opener's URL scope for the URLs that pages ask to open.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config/grants/command_authority.h"
#include "framework/app.h"

namespace core {

// Judges every "plugin:" call on the command authority. Our bridge delivers every page call
// through the web view's message channel with the address of the frame that posted it, so
// each call is judged with that address, path and query included.
class GrantsGate final : public fw::PluginGate {
 public:
  explicit GrantsGate(std::shared_ptr<const config::CommandAuthority> authority) : authority_(std::move(authority)) {}
  base::Status allow(const fw::PluginCall& call) override;

 private:
  std::shared_ptr<const config::CommandAuthority> authority_;
};

// The opener's check of a URL a page asked to open, on the authority of the application's
// configuration context ("Not allowed to open url ..." when the URL scope refuses it).
base::Status check_open_url(fw::App& app, const std::string& url, const std::optional<std::string>& with);

}  // namespace core

// The application's constant configuration: identity, the main window template, security
// settings, switches, what is kept of the build and packaging settings, the self-update
// settings, package information and the default window icon.
//
// Everything here is made once, on start-up's own thread, and never changes afterwards;
// every thread may read it without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/semver.h"
#include "config/assets/asset_map.h"
#include "config/assets/embedded.h"
#include "config/grants/command_authority.h"

namespace config {

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

enum class TitleBarStyle { visible, transparent, overlay };
enum class BackgroundThrottling { disabled, suspend, throttle };
enum class ScrollBarStyle { default_style };

// One window record of the configuration. Optional fields left empty mean that the
// platform's behaviour applies.
struct MainWindowTemplate {
  std::string label;
  bool create = true;
  // An application-relative path ("index.html") or an absolute URL.
  std::string url;
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<bool> prevent_overflow;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false, always_on_top = false, visible_on_all_workspaces = false, content_protected = false,
       skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<std::string> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  std::optional<std::pair<double, double>> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<std::string> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<std::string> background_color;
  std::optional<BackgroundThrottling> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::default_style;
};

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  enum class BridgePattern { direct, isolated } pattern = BridgePattern::direct;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> capabilities;
};

struct AppSwitches {
  std::optional<std::string> tray_icon;
  bool macos_private_api = false;
  bool with_global_page_api = false;
  bool linux_application_id = false;
};

struct BuildSettings {
  std::string dev_url;
  std::string frontend_dist;
};

struct BundleSettings {
  std::vector<std::string> icons;
};

struct AppConfiguration {
  AppIdentity identity;
  std::vector<MainWindowTemplate> windows;
  SecuritySettings security;
  AppSwitches app;
  BuildSettings build;
  BundleSettings bundle;
  // Plug-in name -> settings; only "updater" is set.
  nlohmann::ordered_json plugins;
};

struct PackageInfo {
  std::string name;
  base::SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppContext {
  AppConfiguration configuration;
  PackageInfo package_info;
  // 32 x 32 RGBA pixels in the executable's read-only data, referenced, never copied.
  const DefaultWindowIcon* default_window_icon = nullptr;
  // Consulted by the page bridge for every plug-in command call; made once, never changed.
  std::shared_ptr<const CommandAuthority> authority;
  // The embedded web bundle, served under LOCAL_BUNDLE_ORIGIN.
  const AssetMap* assets = nullptr;
};

// The configuration this application is built with.
base::Result<AppContext> generate_context();

// The single-instance socket of this user: identifier with "." and "-" turned into "_" +
// "_si.sock", in a folder of the user's own (fw::single_instance_socket_path).
std::string single_instance_socket_path(std::string_view identifier);

// The one piece of configuration other code compares with: the product's version text
// with every character outside [0-9A-Za-z+-.] removed (safe inside a quoted script string).
std::string script_safe_version(std::string_view version);

}  // namespace config

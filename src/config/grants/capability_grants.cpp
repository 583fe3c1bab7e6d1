/*
 * Builds the fixed list of capability grants from two command tables and the service hosts.
 * service_patterns turns a path into one URL pattern per host, keys copies the tables into owned
 * strings, and default_capability_grants joins them with window labels. make_command_authority
 * passes the list to resolve_command_authority, which files the grants under each command key.
 * Nothing is parsed here, so a malformed label or pattern surfaces only at that step.
 */
#include "config/grants/capability_grants.h"

#include <array>

#include "config/origins.h"

namespace config {
namespace {

// All three grants carry these keys, so adding one opens it to login and migration pages as well
// as the business windows. Keys are looked up by exact text, so a misspelt one leaves the real
// command refused. The array size must follow the list: too many entries fail to compile, too few
// leave empty strings that would be copied as commands.
constexpr std::array<std::string_view, 88> CORE_KEYS = {
    // application metadata and listeners for application events
    "plugin:app|bundle_type",
    "plugin:app|framework_version",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|version",
    // events between pages and the native side
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    // image resources
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    // native menus: the whole module
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    // path utilities
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // releasing a resource handle
    "plugin:resources|close",
    // tray icons: the whole module
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // web-view queries and the developer-tools toggle
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window queries and the maximize toggle of a drag region
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|theme",
    "plugin:window|title",
};

// The "default" grant alone adds these. Keep the two tables disjoint: that grant joins both, so a
// key present in each would have its entries filed twice and handed back twice by judge.
constexpr std::array<std::string_view, 11> BUSINESS_ONLY_KEYS = {
    "plugin:clipboard-manager|read_image",
    "plugin:clipboard-manager|read_text",
    "plugin:opener|open_url",  // further limited by the opener's URL scope
    "plugin:opener|reveal_item_in_dir",
    "plugin:process|restart",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:window|hide",
    "plugin:window|start_dragging",
};

// The path is appended with no separator, so it must start with "/". The order of SERVICE_HOSTS
// becomes the order of the remote entries under a key.
std::vector<std::string> service_patterns(std::string_view path) {
  std::vector<std::string> out;
  for (std::string_view host : SERVICE_HOSTS) {
    out.push_back("https://" + std::string(host) + std::string(path));
  }
  return out;
}

std::vector<std::string> keys(std::span<const std::string_view> a, std::span<const std::string_view> b = {}) {
  std::vector<std::string> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

std::span<const std::string_view> core_command_keys() { return CORE_KEYS; }
std::span<const std::string_view> business_only_command_keys() { return BUSINESS_ONLY_KEYS; }

std::vector<CapabilityGrant> default_capability_grants() {
  std::vector<CapabilityGrant> grants;

  // An empty webviews list matches no web view, so in all three grants the window label alone
  // decides once the page's origin fits.
  grants.push_back({
      .identifier = "default",
      .windows = {"main", "quick-add", "tray"},
      .webviews = {},
      .local = true,
      .remote_urls = service_patterns("/*"),
      .commands = keys(CORE_KEYS, BUSINESS_ONLY_KEYS),
  });

  // The migration source loads the service's migration page at exactly this path; the
  // control page of our own scheme is local anyway, its pattern is kept for completeness.
  std::vector<std::string> migration_urls = service_patterns("/desktop-migration");
  // call_origin already judges this scheme local, and a local call cannot use a remote entry, so
  // the grant's local flag is what admits the control page. The pattern must still parse, or
  // resolving the whole authority fails.
  migration_urls.push_back(std::string(MIGRATION_SCHEME) + "://localhost/*");
  grants.push_back({
      .identifier = "offline-migration",
      .windows = {"offline-migration-control", "offline-migration-source", "offline-migration-target"},
      .webviews = {},
      .local = true,
      .remote_urls = std::move(migration_urls),
      .commands = keys(CORE_KEYS),
  });

  // The trailing "*" also covers longer paths such as "/desktop-login/x", unlike the migration
  // path, which has no wildcard.
  grants.push_back({
      .identifier = "desktop-login",
      .windows = {"desktop-login"},
      .webviews = {},
      .local = true,
      .remote_urls = service_patterns("/desktop-login*"),
      .commands = keys(CORE_KEYS),
  });

  return grants;
}

}  // namespace config

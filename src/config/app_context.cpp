/*
 * Builds the application's constant configuration in one pass and hands it over as a single
 * context. The identity is set first, because the window title, the package name and the parsed
 * version are all read back from it. Two steps can fail, parsing the version and resolving the
 * command grants, and each returns an error instead of a partly filled context. The other two
 * public functions work on text alone and need no context.
 */
#include "config/app_context.h"

#include "config/build_settings.h"
#include "config/updater/updater.h"
#include "framework/plugins.h"

namespace config {

namespace {

// Fields not assigned here keep the defaults of MainWindowTemplate, so the window stays resizable
// and has no size limits. The size, the title bar style and `create` are among those that replace
// a default.
MainWindowTemplate main_window_template(const AppIdentity& identity) {
  MainWindowTemplate w;
  w.label = "main";
  w.create = false;
  w.url = "index.html";
  w.drag_drop_enabled = true;
  w.center = false;
  w.width = 1280;
  w.height = 960;
  w.title = identity.product_name;
  w.focus = true;
  w.focusable = true;
  w.visible = true;
  w.decorations = true;
  w.title_bar_style = TitleBarStyle::overlay;
  w.hidden_title = true;
  w.accept_first_mouse = false;
  w.shadow = true;
  w.incognito = false;
  w.allow_link_preview = true;
  return w;
}

}  // namespace

base::Result<AppContext> generate_context() {
  AppContext ctx;
  AppConfiguration& c = ctx.configuration;
  c.identity = {"Tamblor", "0.6.1", "com.tamblor.app"};
  c.windows.push_back(main_window_template(c.identity));

  c.security.pattern = SecuritySettings::BridgePattern::direct;
  c.security.capabilities = {"default", "offline-migration", "desktop-login"};

  c.app.macos_private_api = true;

  c.build.dev_url = "http://localhost:8040/today";
  c.build.frontend_dist = "../host-dist";

  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};

  c.plugins = nlohmann::ordered_json::object();
  c.plugins["updater"] = updater::UpdaterSettings::from_build().to_json();

  ctx.package_info.name = c.identity.product_name;
  auto version = base::SemVer::parse(c.identity.version);
  if (!version) return base::err("the application version does not parse: " + version.error());
  ctx.package_info.version = std::move(*version);
  ctx.package_info.authors = "you";
  ctx.package_info.description = "A desktop application";
  ctx.package_info.crate_name = "tamblor_desktop";
  ctx.default_window_icon = &DEFAULT_WINDOW_ICON;
  auto authority = make_command_authority();
  if (!authority) return base::err("the capability grants do not resolve: " + authority.error());
  // Copies of the context share this one authority, and the const element type keeps holders from
  // changing it.
  ctx.authority = std::make_shared<const CommandAuthority>(std::move(*authority));
  ctx.assets = &EMBEDDED_ASSET_MAP;
  return ctx;
}

std::string single_instance_socket_path(std::string_view identifier) {
  return fw::single_instance_socket_path(identifier).string();
}

std::string script_safe_version(std::string_view version) {
  std::string out;
  // Characters outside the set are dropped, not replaced: "1.0 <b>" becomes "1.0b". Text with no
  // allowed character gives an empty string.
  for (char ch : version) {
    bool keep = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '+' ||
                ch == '-' || ch == '.';
    if (keep) out.push_back(ch);
  }
  return out;
}

}  // namespace config

#include "config/app_context.h"

#include "config/build_settings.h"

namespace config {

namespace {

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

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) s += "-" + pre_release;
  if (!build.empty()) s += "+" + build;
  return s;
}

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

  nlohmann::ordered_json updater;
  updater["endpoints"] = nlohmann::ordered_json::array({std::string(UPDATER_ENDPOINT)});
  updater["pubkey"] = std::string(UPDATER_PUBKEY);
  c.plugins = nlohmann::ordered_json::object();
  c.plugins["updater"] = std::move(updater);

  ctx.package_info.name = c.identity.product_name;
  ctx.package_info.version = SemVer{0, 6, 1, "", ""};
  ctx.package_info.authors = "you";
  ctx.package_info.description = "A desktop application";
  ctx.package_info.crate_name = "tamblor_desktop";
  if (ctx.package_info.version.to_string() != c.identity.version) {
    return base::err("the package version does not match the application version");
  }

  // The embedded bundle's icon is decoded at build time by the bundle's own target; until it
  // is part of the build, windows get no default icon.
  ctx.default_window_icon = {};
  ctx.authority = std::make_shared<CommandAuthority>();
  return ctx;
}

std::string single_instance_socket_path(std::string_view identifier) {
  std::string name(identifier);
  for (char& ch : name) {
    if (ch == '.' || ch == '-') ch = '_';
  }
  return "/tmp/" + name + "_si.sock";
}

std::string script_safe_version(std::string_view version) {
  std::string out;
  for (char ch : version) {
    bool keep = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '+' ||
                ch == '-' || ch == '.';
    if (keep) out.push_back(ch);
  }
  return out;
}

}  // namespace config

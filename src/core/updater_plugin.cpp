/*
 * Answers a page's self-update commands by passing them to one shared updater::Updater. Arguments
 * are checked at once; the work itself then runs on the application's blocking pool, and the job
 * answers through its own copy of the reply. The component is built when a command first needs it
 * and is kept after that. A page calls `check` first, because the other commands need the rid it
 * answered.
 */
#include "core/updater_plugin.h"

#include <filesystem>
#include <system_error>

#include "config/app_context.h"
#include "framework/app.h"
#include "framework/bridge.h"

namespace core {

namespace {

using Json = nlohmann::ordered_json;

// Gives null for a body that is not a JSON object, for a missing key and for an explicit JSON
// null, so callers treat the three alike. The pointer leads into inv.body and must not outlive it.
const Json* arg(const fw::Invoke& inv, const char* key) {
  const auto* obj = std::get_if<Json>(&inv.body);
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() || it->is_null() ? nullptr : &*it;
}

// The rid a page passes back is the number that `check` answered.
base::Result<std::uint32_t> rid_arg(const fw::Invoke& inv, std::string_view cmd) {
  const Json* rid = arg(inv, "rid");
  // The range is tested on 64 bits before narrowing: 4294967295 passes, 4294967296 is refused
  // instead of wrapping to 0. Negative numbers and fractions fail the unsigned test.
  if (!rid || !rid->is_number_unsigned() || rid->get<std::uint64_t>() > UINT32_MAX)
    return base::err("invalid args `rid` for command `" + std::string(cmd) + "`: expected an update id");
  return rid->get<std::uint32_t>();
}

// Only a missing or non-object section is an error. Endpoints or a key of the wrong JSON type are
// skipped, which leaves those fields as they were default-made.
base::Result<updater::UpdaterSettings> settings_of(const config::AppContext& context) {
  const auto& plugins = context.configuration.plugins;
  auto it = plugins.find("updater");
  if (it == plugins.end() || !it->is_object()) return base::err("no self-update settings are configured");
  updater::UpdaterSettings s;
  if (auto e = it->find("endpoints"); e != it->end() && e->is_array())
    for (const auto& v : *e)
      if (v.is_string()) s.endpoints.push_back(v.get<std::string>());
  if (auto k = it->find("pubkey"); k != it->end() && k->is_string()) s.pubkey = k->get<std::string>();
  return s;
}

class UpdaterPlugin final : public fw::Plugin {
 public:
  explicit UpdaterPlugin(UpdaterOptionsHook adjust) : adjust_(std::move(adjust)) {}
  std::string name() const override { return "updater"; }

  bool invoke(fw::App& app, std::string_view cmd, fw::Invoke& inv) override {
    // False means the command is not one of these. Past this line the result is true even when the
    // call is rejected, since the reply carries the failure.
    if (cmd != "check" && cmd != "download" && cmd != "install" && cmd != "download_and_install") return false;
    const fw::Reply reply = inv.reply;
    auto component = get(app);
    if (!component) {
      reply.reject(component.error());
      return true;
    }
    // The jobs capture this shared pointer and not the plug-in, so the component lives as long as
    // a job uses it.
    std::shared_ptr<updater::Updater> u = *component;

    if (cmd == "check") {
      app.blocking().spawn([u, reply](std::stop_token stop) {
        auto answer = u->check(stop);
        if (answer)
          reply.resolve(*answer);
        else
          reply.reject(answer.error());
      });
      return true;
    }

    auto rid = rid_arg(inv, cmd);
    if (!rid) {
      reply.reject(rid.error());
      return true;
    }
    if (cmd == "install") {
      app.blocking().spawn([u, reply, rid = *rid](std::stop_token) { answer(reply, u->install(rid)); });
      return true;
    }

    // download, download_and_install: progress goes to the channel the page passed.
    const Json* ref = arg(inv, "onEvent");
    auto channel =
        ref ? inv.webview.channel(*ref) : base::Result<fw::PageChannel>(base::err(std::string("no channel")));
    if (!channel) {
      reply.reject("invalid args `onEvent` for command `" + std::string(cmd) + "`: " + channel.error());
      return true;
    }
    updater::ProgressSink sink = [ch = *channel](const base::json::Json& message) { return ch.send(message); };
    // Worked out here because cmd is only a view, which the job could outlive.
    bool and_install = cmd == "download_and_install";
    app.blocking().spawn([u, reply, rid = *rid, sink = std::move(sink), and_install](std::stop_token stop) {
      answer(reply, and_install ? u->download_and_install(rid, sink, stop) : u->download(rid, sink, stop));
    });
    return true;
  }

 private:
  static void answer(const fw::Reply& reply, const base::Status& st) {
    if (st)
      reply.resolve(nullptr);
    else
      reply.reject(st.error());
  }

  // main: the component, made on the first call.
  base::Result<std::shared_ptr<updater::Updater>> get(fw::App& app) {
    // A failed attempt leaves updater_ empty, so the next command tries again from the start.
    // Nothing locks updater_, so calls must stay on one thread.
    if (updater_) return updater_;
    const auto* context = std::any_cast<config::AppContext>(&app.product_any());
    if (!context) return base::err("self-update is not configured in this build");
    auto settings = settings_of(*context);
    if (!settings) return base::err(settings.error());

    updater::UpdaterOptions options;
    options.settings = std::move(*settings);
    options.current_version = context->package_info.version;
    if (auto dir = updater::running_app_dir()) options.app_dir = *dir;
    auto cache = app.cache_dir();
    if (!cache) return base::err("no folder for downloaded packages: " + cache.error());
    options.download_dir = *cache / "updates";
    // Runs before the folder is made, so a download_dir changed by the hook is the one created.
    if (adjust_) adjust_(options);
    std::error_code ec;
    std::filesystem::create_directories(options.download_dir, ec);
    if (ec) return base::err("the folder for downloaded packages cannot be made: " + ec.message());
    std::filesystem::permissions(options.download_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    updater_ = std::make_shared<updater::Updater>(std::move(options));
    return updater_;
  }

  UpdaterOptionsHook adjust_;
  std::shared_ptr<updater::Updater> updater_;
};

}  // namespace

std::unique_ptr<fw::Plugin> updater_plugin(UpdaterOptionsHook adjust) {
  return std::make_unique<UpdaterPlugin>(std::move(adjust));
}

}  // namespace core

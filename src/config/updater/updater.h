// The self-update component that the framework's updater plug-in calls: check for a newer
// release, download its package with progress on the page's channel, verify its minisign
// signature and install it over the application folder.
//
// Threads: every method blocks its caller (the plug-in runs them as tasks of the
// asynchronous pool) and may be called from any thread; waits honour the stop token. One
// download or install runs at a time; a second one fails at once.
//
// Progress messages, in order, each a JSON object handed to the sink:
//   {"event":"Started","data":{"contentLength":N}}   N is null when the server sent no length
//   {"event":"Progress","data":{"chunkLength":N}}    once per piece of the body received
//   {"event":"Finished"}                              the body is complete (verification follows)
// A sink that answers false (the page's channel is gone) ends the download.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/result.h"
#include "base/semver.h"
#include "config/updater/installer.h"
#include "config/updater/manifest.h"
#include "config/updater/minisign.h"
#include "net/http_types.h"

namespace net {
class HttpClient;
}

namespace updater {

// The plug-in settings of the configuration context ("updater").
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;

  // The build's settings: one endpoint and the key of the CMake settings.
  static UpdaterSettings from_build();
  // {"endpoints":[...],"pubkey":"..."}, keys in this order.
  base::json::Json to_json() const;
};

using ProgressSink = std::function<bool(const base::json::Json& message)>;

struct UpdaterOptions {
  UpdaterSettings settings = UpdaterSettings::from_build();
  base::SemVer current_version;        // the running version (PackageInfo)
  std::filesystem::path app_dir;       // the installed application folder
  std::filesystem::path download_dir;  // where downloaded packages wait for their install
  net::TransportConfig transport;      // the product leaves it as it is; tests fill it in
  base::FileSystem* fs = nullptr;      // nullptr: the real file system
  std::vector<std::string> platform_keys = updater::platform_keys();
  std::uint64_t max_manifest_bytes = 1024 * 1024;
  std::uint64_t max_package_bytes = 1024ull * 1024 * 1024;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds manifest_timeout{60'000};
  // A package download that receives nothing for this long fails, so the page's progress
  // dialog (which cannot be closed meanwhile) never waits forever.
  std::chrono::milliseconds stall_timeout{60'000};
  UnpackLimits unpack_limits;
};

// The folder of the running executable (/proc/self/exe), which an install replaces.
base::Result<std::filesystem::path> running_app_dir();

class Updater {
 public:
  explicit Updater(UpdaterOptions options);
  ~Updater();  // removes packages that were downloaded and not installed
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // null when no newer release is offered, else
  // {"rid","currentVersion","version","date","body","rawJson"}.
  base::Result<base::json::Json> check(std::stop_token stop = {});
  // Downloads and verifies the package of an offered update (by its rid).
  base::Status download(std::uint32_t rid, const ProgressSink& sink, std::stop_token stop = {});
  // Installs a downloaded package; it is verified again right before.
  base::Status install(std::uint32_t rid);
  base::Status download_and_install(std::uint32_t rid, const ProgressSink& sink, std::stop_token stop = {});

 private:
  struct Offer {
    std::string version;
    PackageRef package;
    std::optional<std::filesystem::path> downloaded;  // verified when set
  };

  base::FileSystem& fs() const { return *fs_; }
  net::HttpClient& client();
  base::Result<std::string> fetch_manifest(const std::string& url, std::stop_token stop);
  base::Result<Offer> offer_for(std::uint32_t rid);
  base::Status download_locked(std::uint32_t rid, const ProgressSink& sink, std::stop_token stop);
  base::Status install_locked(std::uint32_t rid);
  base::Result<std::filesystem::path> fetch_package(const Offer& offer, const ProgressSink& sink, std::stop_token stop);

  UpdaterOptions options_;
  base::FileSystem* fs_;
  std::mutex client_mu_;
  std::unique_ptr<net::HttpClient> client_;
  std::mutex offers_mu_;
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, Offer> offers_;
  std::mutex work_mu_;  // one download or install at a time
};

}  // namespace updater

/*
 * Finds, downloads, verifies and installs releases. check() asks the endpoints for a manifest and
 * stores a newer release as an offer under a numeric id; download() fetches that offer's package
 * into a file and records its path once the signature holds; install() verifies the file again and
 * hands it to install_package. Two locks split the work: work_mu_ is held for a whole download or
 * install, while offers_mu_ is held only briefly around the offer table, so check() can run during
 * a long download.
 */
#include "config/updater/updater.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "base/random.h"
#include "config/updater/update_settings.h"
#include "net/http_client.h"

namespace updater {
namespace fs = std::filesystem;
using base::json::Json;

namespace {

// Offers kept for the pages; older ones are forgotten (and their packages removed).
constexpr std::size_t kMaxOffers = 16;

// The two wait codes get plain words; other errors show their code name and, when there is one,
// the message.
std::string net_text(const net::Error& e) {
  if (e.code == net::ErrorCode::wait_expired) return "no data arrived in time";
  if (e.code == net::ErrorCode::wait_cancelled) return "cancelled";
  return std::string(net::error_code_name(e.code)) + (e.message.empty() ? "" : ": " + e.message);
}

// Builds {"event":event,"data":{key:value}}, the shape shared by the Started and Progress
// messages.
Json progress(const char* event, const char* key, Json value) {
  Json m = Json::object();
  m["event"] = event;
  Json data = Json::object();
  data[key] = std::move(value);
  m["data"] = std::move(data);
  return m;
}

}  // namespace

UpdaterSettings UpdaterSettings::from_build() {
  return UpdaterSettings{{std::string(config::UPDATE_ENDPOINT)}, std::string(config::UPDATE_PUBKEY)};
}

Json UpdaterSettings::to_json() const {
  Json j = Json::object();
  j["endpoints"] = endpoints;
  j["pubkey"] = pubkey;
  return j;
}

base::Result<fs::path> running_app_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::err("the application folder cannot be found: " + ec.message());
  return exe.parent_path();
}

// options_ is declared before fs_ in the class, so it is already filled when the initializer of
// fs_ reads it. Swapping the two members would break this.
Updater::Updater(UpdaterOptions options)
    : options_(std::move(options)), fs_(options_.fs ? options_.fs : &base::real_fs()) {}

// No other call may still be running on this object. Removal is best effort, and its errors are
// dropped.
Updater::~Updater() {
  std::lock_guard lock(offers_mu_);
  for (auto& [rid, offer] : offers_) {
    if (offer.downloaded) (void)fs().unlink(*offer.downloaded);
  }
}

// The client is made on first use and then never replaced, so the reference stays valid after the
// lock is released and requests can share the one client.
net::HttpClient& Updater::client() {
  std::lock_guard lock(client_mu_);
  if (!client_) client_ = std::make_unique<net::HttpClient>(options_.transport);
  return *client_;
}

// The time limit is set on the request as a whole, so the waits below carry no deadline of their
// own and take only the stop token.
base::Result<std::string> Updater::fetch_manifest(const std::string& url, std::stop_token stop) {
  net::Request req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  req.connect_timeout = options_.connect_timeout;
  req.total_timeout = options_.manifest_timeout;
  req.max_response_bytes = options_.max_manifest_bytes;
  auto ex = client().start(std::move(req));
  if (!ex) return base::err(net_text(ex.error()));
  auto head = (*ex)->wait_head(net::no_deadline, stop);
  if (!head) return base::err(net_text(head.error()));
  if (head->status < 200 || head->status > 299) return base::err("status " + std::to_string(head->status));
  auto body = (*ex)->read_all_body(options_.max_manifest_bytes, net::no_deadline, stop);
  if (!body) return base::err(net_text(body.error()));
  return std::move(*body);
}

base::Result<Json> Updater::check(std::stop_token stop) {
  const auto& endpoints = options_.settings.endpoints;
  if (endpoints.empty()) return base::err("update check failed: no update endpoint is configured");
  // Every endpoint is checked before the first request: one address that is not HTTPS fails the
  // check, even if an earlier endpoint would have answered.
  for (const auto& url : endpoints) {
    if (!is_https_url(url)) return base::err("update check failed: the update endpoint is not HTTPS: " + url);
  }
  std::optional<ReleaseManifest> manifest;
  std::string failures;
  // The first endpoint with a readable manifest decides, and later ones are not asked, even if
  // they might offer a higher version. A failed fetch and a failed parse are treated alike: noted
  // as "url: reason", then the next endpoint is tried.
  for (const auto& url : endpoints) {
    if (stop.stop_requested()) return base::err("update check failed: cancelled");
    auto text = fetch_manifest(url, stop);
    base::Result<ReleaseManifest> parsed =
        text ? parse_manifest(*text) : base::Result<ReleaseManifest>(base::err(text.error()));
    if (parsed) {
      manifest = std::move(*parsed);
      break;
    }
    failures += (failures.empty() ? "" : "; ") + url + ": " + parsed.error();
  }
  if (!manifest) return base::err("update check failed: " + failures);

  // Stands before the package choice, so a manifest without a package for this platform is no
  // error while the running version is up to date. An equal version also gives null.
  if (!is_newer(manifest->version, options_.current_version)) return Json(nullptr);

  auto package = select_package(manifest->raw, options_.platform_keys);
  if (!package) return base::err("update check failed: " + package.error());
  if (!is_https_url(package->url))
    return base::err("update check failed: the package address is not HTTPS: " + package->url);

  std::uint32_t rid = 0;
  {
    std::lock_guard lock(offers_mu_);
    // Ids rise from 1 and the map is ordered by id, so begin() is the oldest offer. When a 17th
    // offer is added, the first one goes, along with its downloaded file.
    rid = next_rid_++;
    offers_[rid] = Offer{manifest->version_text, std::move(*package), std::nullopt};
    while (offers_.size() > kMaxOffers) {
      auto oldest = offers_.begin();
      if (oldest->second.downloaded) (void)fs().unlink(*oldest->second.downloaded);
      offers_.erase(oldest);
    }
  }
  Json answer = Json::object();
  answer["rid"] = rid;
  answer["currentVersion"] = options_.current_version.to_string();
  answer["version"] = manifest->version_text;
  answer["date"] = manifest->pub_date ? Json(*manifest->pub_date) : Json(nullptr);
  answer["body"] = manifest->notes ? Json(*manifest->notes) : Json(nullptr);
  // Moved only now, since select_package read from it above.
  answer["rawJson"] = std::move(manifest->raw);
  return answer;
}

// Returns a copy, so the caller can use the offer without offers_mu_ while check() may be dropping
// the original.
base::Result<Updater::Offer> Updater::offer_for(std::uint32_t rid) {
  std::lock_guard lock(offers_mu_);
  auto it = offers_.find(rid);
  if (it == offers_.end()) return base::err("no offered update has the id " + std::to_string(rid));
  return it->second;
}

// On success the file is complete, synced and closed, but its signature has not been checked: that
// is the caller's step. On failure the file is unlinked.
base::Result<fs::path> Updater::fetch_package(const Offer& offer, const ProgressSink& sink, std::stop_token stop) {
  if (options_.download_dir.empty()) return base::err("the update cannot be downloaded: no download folder is set");
  if (auto s = fs().create_directories(options_.download_dir, 0700); !s)
    return base::err("the update cannot be downloaded: " + s.error().text());
  auto suffix = base::random_hex_id();
  if (!suffix) return base::err("the update cannot be downloaded: " + suffix.error());
  const fs::path path = options_.download_dir / ("update-" + *suffix + ".tar.gz");
  // O_EXCL makes the open fail if the name already exists, so an existing file or link is never
  // written through. The mode leaves access to the owner alone.
  auto fd = fs().open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return base::err("the update cannot be downloaded: " + fd.error().text());

  // Each failure inside the lambda becomes its one return value, so closing and removing the file
  // is written once, below, for every way out.
  auto body = [&]() -> base::Status {
    net::Request req;
    req.method = "GET";
    req.url = offer.package.url;
    req.headers = {{"Accept", "application/octet-stream"}};
    req.connect_timeout = options_.connect_timeout;
    req.max_response_bytes = options_.max_package_bytes;
    auto ex = client().start(std::move(req));
    if (!ex) return base::err(net_text(ex.error()));
    // Computed anew for each wait, so it limits silence and not the total time: at 60 seconds, a
    // slow server that sends something every 50 seconds can still finish.
    auto stall_deadline = [&] { return std::chrono::steady_clock::now() + options_.stall_timeout; };
    auto head = (*ex)->wait_head(stall_deadline(), stop);
    if (!head) return base::err(net_text(head.error()));
    if (head->status < 200 || head->status > 299) return base::err("status " + std::to_string(head->status));
    Json length = head->content_length ? Json(*head->content_length) : Json(nullptr);
    if (!sink(progress("Started", "contentLength", std::move(length)))) return base::err("the progress channel closed");
    for (;;) {
      auto chunk = (*ex)->read_body_chunk(256 * 1024, stall_deadline(), stop);
      if (!chunk) return base::err(net_text(chunk.error()));
      // A successful read without a value is the end of the body; a broken transfer was already
      // returned as an error above.
      if (!chunk->has_value()) break;
      if (auto s = fs().write_all(*fd, **chunk); !s) return base::err(s.error().text());
      // Reports the size of this piece, not a running total, and only after it was written.
      if (!sink(progress("Progress", "chunkLength", (*chunk)->size()))) return base::err("the progress channel closed");
    }
    if (auto s = fs().fsync(*fd); !s) return base::err(s.error().text());
    Json finished = Json::object();
    finished["event"] = "Finished";
    if (!sink(finished)) return base::err("the progress channel closed");
    return {};
  }();
  auto closed = fs().close(*fd);
  // Close can report a late write error, so it counts as a failure, but it must not hide an
  // earlier one.
  if (body && !closed) body = base::err(closed.error().text());
  if (!body) {
    (void)fs().unlink(path);
    return base::err("the update cannot be downloaded: " + body.error());
  }
  return path;
}

namespace {

// Runs after the download and again before the install. The texts tell two cases apart: a bad key
// means the signature "cannot be checked", anything else that it "does not verify".
base::Status verify_package(const std::string& pubkey, const std::string& signature, base::FileSystem& fs,
                            const fs::path& path) {
  auto key = minisign::parse_public_key_base64(pubkey);
  if (!key) return base::err("the update's signature cannot be checked: " + key.error());
  auto sig = minisign::parse_signature_base64(signature);
  if (!sig) return base::err("the update's signature does not verify: " + sig.error());
  if (auto s = minisign::verify_file(*key, *sig, fs, path); !s)
    return base::err("the update's signature does not verify: " + s.error());
  return {};
}

}  // namespace

// The caller holds work_mu_. Only a verified file is recorded in the offer; one that fails
// verification is removed.
base::Status Updater::download_locked(std::uint32_t rid, const ProgressSink& sink, std::stop_token stop) {
  auto offer = offer_for(rid);
  if (!offer) return base::err(offer.error());
  // A key or signature that cannot even be read fails before anything is fetched.
  if (auto key = minisign::parse_public_key_base64(options_.settings.pubkey); !key)
    return base::err("the update's signature cannot be checked: " + key.error());
  if (auto sig = minisign::parse_signature_base64(offer->package.signature); !sig)
    return base::err("the update's signature does not verify: " + sig.error());

  auto path = fetch_package(*offer, sink, stop);
  if (!path) return base::err(path.error());
  if (auto s = verify_package(options_.settings.pubkey, offer->package.signature, fs(), *path); !s) {
    (void)fs().unlink(*path);
    return s;
  }
  // The lock was not held during the transfer, so check() may have dropped the offer meanwhile;
  // hence the second lookup instead of the copy from the start.
  std::lock_guard lock(offers_mu_);
  auto it = offers_.find(rid);
  if (it == offers_.end()) {  // forgotten meanwhile
    (void)fs().unlink(*path);
    return base::err("no offered update has the id " + std::to_string(rid));
  }
  // A repeated download of the same offer replaces the earlier file. The new one has its own
  // random name, so this does not remove it.
  if (it->second.downloaded) (void)fs().unlink(*it->second.downloaded);
  it->second.downloaded = *path;
  return {};
}

// The caller holds work_mu_. If verification or installation fails, the offer and its file are
// left in place here, so the install can be tried again with the same id.
base::Status Updater::install_locked(std::uint32_t rid) {
  auto offer = offer_for(rid);
  if (!offer) return base::err(offer.error());
  if (!offer->downloaded) return base::err("the update has not been downloaded");
  const fs::path package = *offer->downloaded;
  // The file waited in our folder since its download; check it again right before use.
  if (auto s = verify_package(options_.settings.pubkey, offer->package.signature, fs(), package); !s) return s;
  if (auto s = install_package(fs(), package, options_.app_dir, options_.unpack_limits); !s) return s;
  std::lock_guard lock(offers_mu_);
  (void)fs().unlink(package);
  // Once installed, the offer is gone, and a second install with this id is refused. Erasing by id
  // does nothing if check() dropped the offer in the meantime.
  offers_.erase(rid);
  return {};
}

base::Status Updater::download(std::uint32_t rid, const ProgressSink& sink, std::stop_token stop) {
  // Tries the lock and does not wait, so a second request gets an answer at once instead of
  // queueing behind a long download.
  std::unique_lock work(work_mu_, std::try_to_lock);
  if (!work.owns_lock()) return base::err("another update download or install is running");
  return download_locked(rid, sink, stop);
}

base::Status Updater::install(std::uint32_t rid) {
  std::unique_lock work(work_mu_, std::try_to_lock);
  if (!work.owns_lock()) return base::err("another update download or install is running");
  return install_locked(rid);
}

base::Status Updater::download_and_install(std::uint32_t rid, const ProgressSink& sink, std::stop_token stop) {
  // One lock covers both steps, so no other download or install can come between them. The _locked
  // versions are needed because work_mu_ is not recursive. The stop token reaches only the
  // download; the install runs to its end.
  std::unique_lock work(work_mu_, std::try_to_lock);
  if (!work.owns_lock()) return base::err("another update download or install is running");
  if (auto s = download_locked(rid, sink, stop); !s) return s;
  return install_locked(rid);
}

}  // namespace updater

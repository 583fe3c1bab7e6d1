// Check, download, verification and install against the HTTPS test service on 127.0.0.1.
#include "config/updater/updater.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixtures.h"
#include "https_test_server.h"

namespace {

namespace fs = std::filesystem;
using base::json::Json;
using test_support::HttpsTestServer;
using test_support::Response;
using namespace updater_test;

// The test server is set up for this name and url_for builds addresses with it, so the tests use
// the public host name while server.transport() carries the requests to the local service.
constexpr const char* kHost = "download.tamblor.com";

Response json_response(const Json& j) { return Response::text(200, j.dump(), "application/json"); }

// Holds one old installation at 0.6.1, one package with 0.7.0 and the key that signs it. A test
// publishes a manifest and the package on the server, builds an Updater from options() and drives
// it through check, download and install. The members app and downloads are built from tmp and so
// must be declared after it.
struct UpdaterE2E : ::testing::Test {
  HttpsTestServer server{{kHost}};
  KeyPair key;
  TempDir tmp;
  fs::path app = tmp.path() / "Tamblor";
  fs::path downloads = tmp.path() / "downloads";
  // The 300000 equal letters compress to a few hundred bytes, so sizes seen on the wire are those
  // of the archive, not of the files in it.
  std::string package =
      make_package({file("Tamblor/tamblor", std::string(300000, 'n'), 0755), file("Tamblor/VERSION", "0.7.0")});
  std::map<std::string, std::string> old_snapshot;

  void SetUp() override {
    write_file(app / "tamblor", "old executable");
    write_file(app / "VERSION", "0.6.1");
    old_snapshot = snapshot(app);
  }

  updater::UpdaterOptions options(std::vector<std::string> endpoints = {}) {
    updater::UpdaterOptions o;
    // An empty list stands for the default endpoint, so a test that wants no endpoints at all has
    // to clear the setting afterwards.
    o.settings.endpoints = endpoints.empty() ? std::vector<std::string>{server.url_for(kHost, "/desktop/latest.json")}
                                             : std::move(endpoints);
    // The updater trusts the fixture's key, so only signatures made by key can verify.
    o.settings.pubkey = key.public_key_setting();
    o.current_version = *base::SemVer::parse("0.6.1");
    o.app_dir = app;
    o.download_dir = downloads;
    o.transport = server.transport();
    o.stall_timeout = std::chrono::seconds(30);  // never reached: a loaded machine is slow, not stalled
    return o;
  }

  // The signature is put in as given, which lets tests publish wrong ones. The package address
  // stays the same whatever the version, and only the bare platform key is filled, so selection
  // has to fall back from the kinded key.
  Json manifest(const std::string& version, const std::string& signature) {
    Json m = Json::object();
    m["version"] = version;
    m["notes"] = "Faster sync";
    m["pub_date"] = "2026-12-01T08:00:00Z";
    m["minVersion"] = "0.6.0";
    m["platforms"]["linux-x86_64"]["url"] = server.url_for(kHost, "/desktop/tamblor-0.7.0.tar.gz");
    m["platforms"]["linux-x86_64"]["signature"] = signature;
    return m;
  }
  // Publishes both the feed and the package. A later server.route for the same path takes the
  // place of the answer set here, which tests use to break one of the two.
  void serve(const Json& m) {
    server.route("/desktop/latest.json", json_response(m));
    Response pkg;
    pkg.body = package;
    pkg.headers = {{"Content-Type", "application/gzip"}};
    server.route("/desktop/tamblor-0.7.0.tar.gz", pkg);
  }
  // A download folder that was never created counts as empty too.
  bool downloads_empty() const { return !fs::exists(downloads) || fs::is_empty(downloads); }
};

// Collects the progress messages of a download in the order they arrive.
struct Recorder {
  std::vector<Json> messages;
  updater::ProgressSink sink() {
    // The callback keeps a pointer to this Recorder, so the Recorder must live as long as the
    // download that uses it. Returning true tells the updater to go on.
    return [this](const Json& m) {
      messages.push_back(m);
      return true;
    };
  }
  // Adds up the chunk lengths, which for a complete download must equal the size of the package.
  std::uint64_t progress_total() const {
    std::uint64_t n = 0;
    for (const auto& m : messages)
      if (m["event"] == "Progress") n += m["data"]["chunkLength"].get<std::uint64_t>();
    return n;
  }
};

TEST_F(UpdaterE2E, ChecksDownloadsVerifiesAndInstalls) {
  serve(manifest("0.7.0", key.signature_setting(package)));
  updater::Updater u(options());
  auto answer = u.check();
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_TRUE(answer->is_object());
  EXPECT_EQ((*answer)["currentVersion"], "0.6.1");
  EXPECT_EQ((*answer)["version"], "0.7.0");
  EXPECT_EQ((*answer)["date"], "2026-12-01T08:00:00Z");
  EXPECT_EQ((*answer)["body"], "Faster sync");
  EXPECT_EQ((*answer)["rawJson"]["minVersion"], "0.6.0");
  std::vector<std::string> keys;
  for (auto it = answer->begin(); it != answer->end(); ++it) keys.push_back(it.key());
  // The order of the keys is checked as well, so adding or moving a field in the answer breaks
  // this test on purpose.
  EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body", "rawJson"}));

  auto requests = server.requests();
  // A check fetches only the feed; the package is not requested until a download starts.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/desktop/latest.json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");

  Recorder rec;
  // The rid is the handle that ties later download and install calls to this offer.
  auto rid = (*answer)["rid"].get<std::uint32_t>();
  auto s = u.download_and_install(rid, rec.sink());
  ASSERT_TRUE(s.ok()) << s.error();

  // One Started, at least one Progress and one Finished.
  ASSERT_GE(rec.messages.size(), 3u);
  EXPECT_EQ(rec.messages.front(),
            Json::parse(R"({"event":"Started","data":{"contentLength":)" + std::to_string(package.size()) + "}}"));
  EXPECT_EQ(rec.messages.back(), Json::parse(R"({"event":"Finished"})"));
  // Progress counts compressed bytes, the same measure as contentLength in the Started message.
  EXPECT_EQ(rec.progress_total(), package.size());
  EXPECT_EQ(read_file(app / "VERSION"), "0.7.0");
  EXPECT_EQ(read_file(app / "tamblor").size(), 300000u);
  EXPECT_TRUE(downloads_empty());
  // The download folder itself stays, only its contents go, and no staging folder is left beside
  // the application.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"Tamblor", "downloads"}));
  // The offer is used up.
  EXPECT_FALSE(u.install(rid).ok());
}

TEST_F(UpdaterE2E, ABadSignatureInstallsNothing) {
  KeyPair other;
  struct Case {
    const char* name;
    std::string signature;
  };
  // The three rows fail at different points: the wrong key, the right key over other bytes, and
  // text that cannot be parsed as a signature.
  std::vector<Case> cases = {
      {"signed by another key", other.signature_setting(package)},
      {"signature of other bytes", key.signature_setting(package + "x")},
      {"not a signature", b64("garbage")},
  };
  for (const auto& c : cases) {
    serve(manifest("0.7.0", c.signature));
    updater::Updater u(options());
    auto answer = u.check();
    // The check succeeds even with an unreadable signature, because signatures are looked at only
    // once there is a package to verify.
    ASSERT_TRUE(answer.ok()) << answer.error();
    auto rid = (*answer)["rid"].get<std::uint32_t>();
    Recorder rec;
    auto s = u.download_and_install(rid, rec.sink());
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.error().find("signature"), std::string::npos) << c.name << ": " << s.error();
    EXPECT_EQ(snapshot(app), old_snapshot) << c.name;
    EXPECT_TRUE(downloads_empty()) << c.name;
    auto again = u.install(rid);
    ASSERT_FALSE(again.ok());
    // The offer itself is still known, otherwise the error would be about the id. What is gone is
    // the downloaded package, so a later install cannot pick up the refused bytes.
    EXPECT_EQ(again.error(), "the update has not been downloaded");
  }
}

TEST_F(UpdaterE2E, DownloadThenInstallAndTheFailuresBetween) {
  serve(manifest("0.7.0", key.signature_setting(package)));
  updater::Updater u(options());
  auto rid = (*u.check())["rid"].get<std::uint32_t>();
  // A known id without a package and an unknown id give different errors.
  EXPECT_EQ(u.install(rid).error(), "the update has not been downloaded");
  EXPECT_EQ(u.install(rid + 1).error(), "no offered update has the id " + std::to_string(rid + 1));

  // A page whose channel is gone stops the download; nothing is kept.
  int calls = 0;
  // The first message is accepted, since 1 < 2, and the second is refused, since 2 < 2 is false.
  // So the channel closes after the download has begun.
  auto closed = u.download(rid, [&](const Json&) { return ++calls < 2; });
  ASSERT_FALSE(closed.ok());
  EXPECT_NE(closed.error().find("progress channel closed"), std::string::npos) << closed.error();
  EXPECT_TRUE(downloads_empty());

  Recorder rec;
  // The same rid works again: a stopped download does not use up the offer.
  ASSERT_TRUE(u.download(rid, rec.sink()).ok());
  EXPECT_EQ(snapshot(app), old_snapshot);  // downloading installs nothing
  EXPECT_FALSE(downloads_empty());

  // The waiting package is checked again at install: a changed file is refused.
  auto waiting = fs::directory_iterator(downloads)->path();
  write_file(waiting, package + "tampered");
  auto s = u.install(rid);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("signature does not verify"), std::string::npos) << s.error();
  EXPECT_EQ(snapshot(app), old_snapshot);

  // With the right bytes back in place the same rid installs, so a refused install does not use up
  // the offer either.
  write_file(waiting, package);
  ASSERT_TRUE(u.install(rid).ok());
  EXPECT_EQ(read_file(app / "VERSION"), "0.7.0");
}

TEST_F(UpdaterE2E, NoUpdateWhenTheFeedIsNotNewer) {
  // Covers an equal version, a pre-release of the running version, which ranks below it, and an
  // older one. Having no update is a successful check with a null answer, not an error.
  for (const char* version : {"0.6.1", "0.6.1-beta.1", "0.5.0"}) {
    serve(manifest(version, key.signature_setting(package)));
    updater::Updater u(options());
    auto answer = u.check();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(answer->is_null()) << version;
  }
  // Not newer wins over a missing platform: the answer is null, not an error.
  Json other =
      Json::parse(R"({"version":"0.6.0","platforms":{"darwin-x86_64":{"url":"https://x/p","signature":"s"}}})");
  server.route("/desktop/latest.json", json_response(other));
  updater::Updater u(options());
  EXPECT_TRUE(u.check()->is_null());
}

TEST_F(UpdaterE2E, EndpointsAreTriedInOrderUntilOneReadsAsAManifest) {
  // The first endpoint fails by status and the second by content: a 200 answer that is not a
  // manifest must also lead on to the next one.
  server.route("/a/latest.json", Response::text(404, "missing"));
  server.route("/b/latest.json", Response::text(200, "<html>not json</html>", "text/html"));
  server.route("/c/latest.json", json_response(manifest("0.7.0", key.signature_setting(package))));
  updater::Updater u(options({server.url_for(kHost, "/a/latest.json"), server.url_for(kHost, "/b/latest.json"),
                              server.url_for(kHost, "/c/latest.json")}));
  auto answer = u.check();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["version"], "0.7.0");
  // One request for each endpoint and none repeated. The server keeps counting, so this has to
  // come before the second updater runs.
  EXPECT_EQ(server.requests().size(), 3u);

  // With no usable endpoint left, the error gives the reason for each one tried and not just for
  // the last.
  updater::Updater none(options({server.url_for(kHost, "/a/latest.json"), server.url_for(kHost, "/b/latest.json")}));
  auto failed = none.check();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("/a/latest.json: status 404"), std::string::npos) << failed.error();
  EXPECT_NE(failed.error().find("/b/latest.json: the release manifest is not JSON"), std::string::npos)
      << failed.error();
}

TEST_F(UpdaterE2E, RefusesWhatIsNotHttpsOrNotForThisPlatform) {
  updater::Updater plain(options({"http://download.tamblor.com/desktop/latest.json"}));
  auto s = plain.check();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("not HTTPS"), std::string::npos) << s.error();

  // The signature text is not a real one, which does not matter because the check stops at the
  // address.
  auto m = manifest("0.7.0", "sig");
  m["platforms"]["linux-x86_64"]["url"] = "http://download.tamblor.com/p.tar.gz";
  server.route("/desktop/latest.json", json_response(m));
  updater::Updater u(options());
  s = u.check();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("package address is not HTTPS"), std::string::npos) << s.error();

  server.route("/desktop/latest.json",
               json_response(Json::parse(
                   R"({"version":"0.7.0","platforms":{"darwin-x86_64":{"url":"https://x/p","signature":"s"}}})")));
  // The same updater asks for the feed again, so it sees the manifest just published.
  s = u.check();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("tried linux-x86_64-tar, linux-x86_64"), std::string::npos) << s.error();
  // Both requests come from the two checks of u.
  EXPECT_EQ(server.requests().size(), 2u);  // nothing went to the plain-HTTP endpoint

  auto o = options();
  // Has to be done after options(), which would turn an empty list into the default endpoint.
  o.settings.endpoints.clear();
  updater::Updater unconfigured(o);
  EXPECT_NE(unconfigured.check().error().find("no update endpoint"), std::string::npos);
}

TEST_F(UpdaterE2E, PackageDownloadFailuresKeepNothing) {
  serve(manifest("0.7.0", key.signature_setting(package)));
  // The body arrives without a length and is cut short.
  Response cut;
  cut.body = package;
  // A chunked answer carries no length, which is why contentLength is null in the Started message
  // below.
  cut.chunked = true;
  // Half the package is sent and then the connection ends early; with no announced length, the
  // missing end of the chunked body is the sign that data is lacking.
  cut.truncate_after = package.size() / 2;
  server.route("/desktop/tamblor-0.7.0.tar.gz", cut);
  updater::Updater u(options());
  auto rid = (*u.check())["rid"].get<std::uint32_t>();
  Recorder rec;
  auto s = u.download_and_install(rid, rec.sink());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(rec.messages.front(), Json::parse(R"({"event":"Started","data":{"contentLength":null}})"));
  EXPECT_EQ(snapshot(app), old_snapshot);
  EXPECT_TRUE(downloads_empty());

  server.route("/desktop/tamblor-0.7.0.tar.gz", Response::text(403, "denied"));
  // The offer outlives the failed download, so the same rid is used for a second failure, this
  // time by status.
  s = u.download(rid, rec.sink());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("status 403"), std::string::npos) << s.error();
  EXPECT_TRUE(downloads_empty());
}

TEST_F(UpdaterE2E, AStoppedDownloadEndsAtOnceAndKeepsNothing) {
  serve(manifest("0.7.0", key.signature_setting(package)));
  // The gate lets the test wait until the server has reached the stall, and later lets the server
  // go on.
  auto gate = std::make_shared<test_support::Gate>();
  Response stalled;
  stalled.body = package;
  stalled.stall_in_body = gate;
  // In the middle of the package (a few hundred bytes compressed): past its end, the whole
  // package was there before the stop, which came too late on a loaded machine.
  stalled.stall_after_bytes = package.size() / 2;
  ASSERT_GT(package.size(), 2u);
  server.route("/desktop/tamblor-0.7.0.tar.gz", stalled);
  updater::Updater u(options());
  auto rid = (*u.check())["rid"].get<std::uint32_t>();

  std::stop_source stop;
  base::Status result;
  // The download blocks, so it runs on its own thread. The result is written there and read here
  // only after join, so it needs no lock.
  std::thread task([&] {
    result = u.download_and_install(
        rid, [](const Json&) { return true; }, stop.get_token());
  });
  // Generous: the connection and the first bytes are slow on a loaded machine under sanitizers.
  bool reached = gate->wait_reached(test_support::deadline_in(std::chrono::seconds(30)));
  stop.request_stop();
  task.join();
  // Opened only after the join, so the download must have ended through the stop request and not
  // because the server sent the rest.
  gate->open();
  ASSERT_TRUE(reached);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("cancelled"), std::string::npos) << result.error();
  EXPECT_EQ(snapshot(app), old_snapshot);
  EXPECT_TRUE(downloads_empty());
}

}  // namespace

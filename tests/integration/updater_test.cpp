// Self-update through the pages' updater commands, against the HTTPS test service. The
// application keeps its own release address; the test gives it only the transport (every
// name of the test certificate leads to the local service, which is the only trust anchor),
// a key pair of its own and folders of its own.
#include <string>

#include "app_fixture.h"
#include "base/url.h"
#include "config/updater/update_settings.h"
#include "updater/fixtures.h"
#include "https_test_server.h"

namespace integration_test {
namespace {

using test_support::HttpsTestServer;
using test_support::Response;

// Takes the host from the configured release address, so server and download link follow that
// setting. An address that does not parse gives an empty string.
std::string release_host() {
  auto url = base::Url::parse(config::UPDATE_ENDPOINT);
  return url.ok() ? url->host() : std::string();
}

// The members are built before SetUp runs, and the base's temporary folder before them, so
// configure() can use them all. Tests call serve() to publish a release and then act as a page.
class SelfUpdate : public AppFixture {
 protected:
  HttpsTestServer server{{release_host()}};
  updater_test::KeyPair key;
  std::filesystem::path installed = tmp_.path() / "Tamblor";
  // The new release: a 100000-byte executable and a VERSION file whose text the install test reads
  // back.
  std::string package =
      updater_test::make_package({updater_test::file("Tamblor/tamblor", std::string(100000, 'n'), 0755),
                                  updater_test::file("Tamblor/VERSION", "0.7.0")});

  // Lays out an installed 0.6.1 and replaces only transport, public key and application folder.
  // The release address is left alone, so the updater has to find the feed by its own setting.
  void configure(core::RunOptions& o) override {
    updater_test::write_file(installed / "tamblor", "old executable");
    updater_test::write_file(installed / "VERSION", "0.6.1");
    o.updater_options = [this](updater::UpdaterOptions& u) {
      u.transport = server.transport();
      u.settings.pubkey = key.public_key_setting();
      u.app_dir = installed;
    };
  }

  // Publishes a feed and its package. The signature is made over the package bytes with the key
  // whose public half configure() installed, so the two must change together. A later call
  // publishes another version at the same paths.
  void serve(const std::string& version) {
    Json m = {
        {"version", version}, {"notes", "Faster sync"}, {"pub_date", "2026-12-01T08:00:00Z"}, {"minVersion", "0.6.0"}};
    m["platforms"]["linux-x86_64"] = {{"url", server.url_for(release_host(), "/desktop/tamblor.tar.gz")},
                                      {"signature", key.signature_setting(package)}};
    server.route("/desktop/latest.json", Response::text(200, m.dump(), "application/json"));
    Response pkg;
    pkg.body = package;
    pkg.headers = {{"Content-Type", "application/gzip"}};
    server.route("/desktop/tamblor.tar.gz", pkg);
  }

  // The id is the number after the first colon: a reference ending in ":12" gives 12. Text that is
  // not a number there makes stoul throw.
  static uint32_t channel_id(const std::string& ref) {
    return static_cast<uint32_t>(std::stoul(ref.substr(ref.find(':') + 1)));
  }
};

TEST_F(SelfUpdate, CheckAnswersFromTheReleaseFeed) {
  window("main", "tamblor://localhost/index.html");
  // The feed offers the running version, so the check succeeds with null instead of an offer or an
  // error.
  serve("0.6.1");
  auto none = call("main", "plugin:updater|check");
  ASSERT_TRUE(none.ok) << none.text;
  EXPECT_EQ(none.text, "null");

  serve("0.7.0");
  auto offer = call("main", "plugin:updater|check");
  ASSERT_TRUE(offer.ok) << offer.text;
  Json answer = offer.json();
  EXPECT_EQ(answer["currentVersion"], "0.6.1");
  EXPECT_EQ(answer["version"], "0.7.0");
  EXPECT_EQ(answer["date"], "2026-12-01T08:00:00Z");
  EXPECT_EQ(answer["body"], "Faster sync");
  EXPECT_EQ(answer["rawJson"]["minVersion"], "0.6.0");
  EXPECT_TRUE(answer["rid"].is_number_unsigned());

  // The request went to the application's own release address.
  auto requests = server.requests();
  // One request for each check: looking for an update fetches the feed but not the package.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/desktop/latest.json");
}

TEST_F(SelfUpdate, DownloadAndInstallReportsProgressOnThePagesChannel) {
  window("main", "tamblor://localhost/index.html");
  serve("0.7.0");
  auto offer = call("main", "plugin:updater|check");
  ASSERT_TRUE(offer.ok) << offer.text;
  // The offer's handle, which the download command needs to know which update is meant.
  auto rid = offer.json()["rid"];

  // A position of 0 means that the answer begins with this text. The call lacks its channel and is
  // turned down, and the same rid still works in the full call below.
  EXPECT_EQ(call("main", "plugin:updater|download_and_install", Json{{"rid", rid}}).text.find("invalid args `onEvent`"),
            0u);
  EXPECT_EQ(call("main", "plugin:updater|install", Json{{"rid", "one"}}).text.find("invalid args `rid`"), 0u);

  std::string ref = control().open_channel("main");
  auto done = call("main", "plugin:updater|download_and_install", Json{{"rid", rid}, {"onEvent", ref}},
                   std::chrono::seconds(20));
  ASSERT_TRUE(done.ok) << done.text;
  EXPECT_EQ(updater_test::read_file(installed / "VERSION"), "0.7.0");

  auto messages = control().channel_messages("main", channel_id(ref));
  // At least one message each for start, progress and finish.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front().message["event"], "Started");
  EXPECT_EQ(messages.front().message["data"]["contentLength"], package.size());
  // The number and size of the chunks are left open; only their sum must equal the package size.
  std::uint64_t received = 0;
  for (const auto& m : messages)
    if (m.message["event"] == "Progress") received += m.message["data"]["chunkLength"].get<std::uint64_t>();
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(messages.back().message["event"], "Finished");
}

// Two separate reasons for refusal: a local page in a window without the grant, then the right
// window with a foreign page.
TEST_F(SelfUpdate, ThePagesOfOtherWindowsCannotReachIt) {
  serve("0.7.0");
  window("desktop-login", "tamblor://localhost/index.html");
  EXPECT_EQ(call("desktop-login", "plugin:updater|check").text, acl("plugin:updater|check"));
  window("main", "https://tamblor.example/");
  EXPECT_EQ(call("main", "plugin:updater|check").text, acl("plugin:updater|check"));
  // A newer version was on offer, yet the server saw no request, so the refusal came before any
  // network access.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace integration_test

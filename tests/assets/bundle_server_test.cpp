#include "config/assets/bundle_server.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/origins.h"

namespace tamblor_test {
extern const config::AssetMap FIXTURE_ASSET_MAP;
}

namespace {

using config::BundleRequest;
using config::BundleResponse;
using tamblor_test::FIXTURE_ASSET_MAP;

std::vector<std::uint8_t> fixture_file(const std::string& relative) {
  std::ifstream in(std::string(TAMBLOR_FIXTURE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  std::ostringstream s;
  s << in.rdbuf();
  const std::string bytes = s.str();
  return {bytes.begin(), bytes.end()};
}

std::string header(const BundleResponse& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "(absent)";
}

BundleResponse serve(const config::AssetMap& map, const std::string& url,
                     const std::string& origin = std::string(config::LOCAL_BUNDLE_ORIGIN)) {
  return config::serve_bundle_request(map, BundleRequest{"GET", url, origin});
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(BundleServer, RoutesAndFallbacks) {
  const std::string o(config::LOCAL_BUNDLE_ORIGIN);
  struct Case {
    std::string url, file, type;
  };
  const Case cases[] = {
      {o, "index.html", "text/html"},
      {o + "/", "index.html", "text/html"},
      {o + "/index.html", "index.html", "text/html"},
      {o + "/today", "index.html", "text/html"},
      {o + "/desktop/quick-add", "index.html", "text/html"},
      {o + "/desktop/tray", "index.html", "text/html"},
      {o + "/desktop/tray/", "index.html", "text/html"},
      {o + "/migration-target.html?from=remote#top", "migration-target.html", "text/html"},
      {o + "/migration-target.html#a?b", "migration-target.html", "text/html"},
      {o + "/migration-target.js", "migration-target.js", "text/javascript"},
      {o + "/lib/chunk.mjs", "lib/chunk.mjs", "text/javascript"},
      {o + "/missing-AAAA.js", "index.html", "text/html"},  // content recognised before the extension
      {o + "/api/trpc/things.list", "index.html", "text/html"},
      {o + "/INDEX.HTML", "index.html", "text/html"},  // case-sensitive, so only the last fallback matches
      {o + "/page", "page.html", "text/html"},
      {o + "/docs", "docs/index.html", "text/html"},
      {o + "/docs/", "docs/index.html", "text/html"},
      {o + "/shortcuts/%E6%B7%BB%E5%8A%A0%E5%88%B0%20Tamblor.shortcut", "shortcuts/添加到 Tamblor.shortcut",
       "text/html"},
      {o + "/images%2Fdot.png", "images/dot.png", "image/png"},
      {o + "//app.js", "app.js", "text/javascript"},  // only one leading "/" is taken off
      {o + "/lib/./chunk.mjs", "index.html", "text/html"},
      {o + "/lib//chunk.mjs", "index.html", "text/html"},
      {o + "/docs/../app.js", "index.html", "text/html"},
      {o + "/%ZZ", "index.html", "text/html"},
      {o + "/app%FF.js", "index.html", "text/html"},
      {o + "/connect/tamblor-hook.sh", "connect/tamblor-hook.sh", "text/x-shellscript"},
      {o + "/connect/install.ps1", "connect/install.ps1", "text/html"},
      {o + "/font.woff2", "font.woff2", "application/font-woff"},
      {o + "/sounds/click.wav", "sounds/click.wav", "audio/x-wav"},
      {o + "/images/pic.webp", "images/pic.webp", "image/webp"},
      {o + "/images/photo.jpg", "images/photo.jpg", "image/jpeg"},
      {o + "/images/logo.svg", "images/logo.svg", "image/svg+xml"},
      {o + "/holidays/2026.json", "holidays/2026.json", "application/json"},
      {o + "/style.css", "style.css", "text/css"},
      {o + "/LICENSE", "LICENSE", "text/html"},
      {o + "/notes.md", "notes.md", "text/html"},
      {o + "/empty.txt", "empty.txt", "text/plain"},
      {"https://www.tamblor.com/app.js", "index.html", "text/html"},  // not the bundle's origin
      {"", "index.html", "text/html"},
  };
  for (const Case& c : cases) {
    const BundleResponse r = serve(FIXTURE_ASSET_MAP, c.url);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.body, fixture_file(c.file)) << c.url;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.url;
  }
}

TEST(BundleServer, HeadersInOrderWithTheWebViewsOrigin) {
  const BundleResponse local = serve(FIXTURE_ASSET_MAP, "tamblor://localhost/app.js");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Access-Control-Allow-Origin", "tamblor://localhost"}, {"Content-Type", "text/javascript"}};
  EXPECT_EQ(local.headers, expected);

  // A web view opened at the service keeps that origin when it loads a bundle file.
  const BundleResponse remote = serve(FIXTURE_ASSET_MAP, "tamblor://localhost/app.js",
                                      config::bundle_web_view_origin("https://www.tamblor.com/today"));
  EXPECT_EQ(header(remote, "Access-Control-Allow-Origin"), "https://www.tamblor.com");
  EXPECT_EQ(header(remote, "Content-Security-Policy"), "(absent)");
}

TEST(BundleServer, WebViewOrigin) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"tamblor://localhost/today", "tamblor://localhost"},
      {"tamblor://localhost", "tamblor://localhost"},
      {"https://www.tamblor.com/today?x=1", "https://www.tamblor.com"},
      {"HTTPS://WWW.Tamblor.COM/", "https://www.tamblor.com"},
      {"https://www.tamblor.com:443/", "https://www.tamblor.com"},
      {"http://127.0.0.1:8040/today", "http://127.0.0.1:8040"},
      {"https://user:secret@host.example:8443/x", "https://host.example:8443"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"data:text/html,<p>hi</p>", "null"},
      {"about:blank", "null"},
      {"file:///tmp/page.html", "null"},
      {"", "null"},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(config::bundle_web_view_origin(url), origin) << url;
}

TEST(BundleServer, PercentDecodingReplacesInvalidUtf8) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string_view, std::string> cases[] = {
      {"%E6%B7%BB", "\xE6\xB7\xBB"},
      {"%41%42c", "ABc"},
      {"%zz%4", "%zz%4"},
      {"100%", "100%"},
      {"%FF", R},
      {"%E6%B7", R},             // a cut sequence is one replacement
      {"%C0%AF", R + R},         // overlong: neither byte can begin a sequence
      {"%ED%A0%80", R + R + R},  // surrogate
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(config::percent_decode_lossy(in), out) << in;
}

// Small maps of our own, to show what the packed fixture cannot: undecodable entries.
struct Built {
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> data;
  std::vector<config::AssetEntry> entries;
  std::vector<config::Displacement> displacements;
  config::AssetMap map;
};

std::vector<std::uint8_t> brotli(const std::string& plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

std::unique_ptr<Built> build(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& files) {
  auto b = std::make_unique<Built>();
  for (const auto& [path, data] : files) b->paths.push_back(path);
  const auto index = config::perfect_hash::build(b->paths, 5);
  EXPECT_TRUE(index);
  b->data.resize(files.size());
  b->entries.resize(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::uint32_t s = index->slot_of_key[i];
    b->data[s] = files[i].second;
    b->entries[s] = {b->paths[i], b->data[s], 0};
  }
  b->displacements = index->displacements;
  b->map = {b->entries, index->hash_key, b->displacements, {}, {}};
  return b;
}

TEST(BundleServer, UndecodableEntryCountsAsAbsent) {
  const std::vector<std::uint8_t> good = brotli("<html><body>a page</body></html>");
  std::vector<std::uint8_t> cut = good;
  cut.resize(cut.size() / 2);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  const auto b = build({{"/index.html", brotli("<!DOCTYPE html><p>home</p>")},
                        {"/a", {0xff, 0x00, 0x13}},
                        {"/a.html", good},
                        {"/cut.html", cut},
                        {"/trailing.html", trailing}});
  EXPECT_FALSE(b->map.get("/a"));
  EXPECT_FALSE(b->map.get("/cut.html"));
  EXPECT_FALSE(b->map.get("/trailing.html"));
  ASSERT_TRUE(b->map.get("/a.html"));

  EXPECT_EQ(text(serve(b->map, "tamblor://localhost/a").body), "<html><body>a page</body></html>");
  EXPECT_EQ(text(serve(b->map, "tamblor://localhost/cut.html").body), "<!DOCTYPE html><p>home</p>");
}

TEST(BundleServer, MissingIndexIsAnError) {
  const config::AssetMap empty{};
  const BundleResponse r = serve(empty, "tamblor://localhost/today?x#y");
  EXPECT_EQ(r.status, 500);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "tamblor://localhost"}};
  EXPECT_EQ(r.headers, expected);
  EXPECT_EQ(text(r.body), "asset not found: today");
  EXPECT_EQ(text(serve(empty, "tamblor://localhost").body), "asset not found: index.html");
  EXPECT_EQ(text(serve(empty, "tamblor://localhost/%E6%B7%BB/").body), "asset not found: \xE6\xB7\xBB");

  // An index that does not decode is as good as none.
  const auto b = build({{"/index.html", {0x01, 0x02, 0x03}}});
  EXPECT_EQ(serve(b->map, "tamblor://localhost/").status, 500);
}

TEST(BundleServer, PagesAreServedAsText) {
  const auto b = build({{"/index.html", brotli("<html>ok</html>")},
                        {"/bad.html", brotli("<html>\xff</html>")},
                        {"/bad.bin", brotli("\xff")}});
  EXPECT_EQ(text(serve(b->map, "tamblor://localhost/bad.html").body), "<html>\xEF\xBF\xBD</html>");
  EXPECT_EQ(text(serve(b->map, "tamblor://localhost/bad").body), "<html>\xEF\xBF\xBD</html>");
  EXPECT_EQ(text(serve(b->map, "tamblor://localhost/bad.bin").body), "\xff");  // other files stay as bytes
}

}  // namespace

// The map compiled into the executable against the folder it was built from.
#include "config/assets/embedded.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <png.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "config/assets/bundle_server.h"
#include "config/origins.h"

namespace {

namespace fs = std::filesystem;
using config::EMBEDDED_ASSET_MAP;

// Binary mode keeps the bytes exact. A file that cannot be opened yields an empty string rather
// than an error, so callers that depend on the file must check for that.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file of host-dist by bundle path.
std::map<std::string, std::string> host_dist() {
  std::map<std::string, std::string> files;
  const fs::path root = TAMBLOR_HOST_DIST_DIR;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string path;
    // Iterating a relative path gives its components, so connect/tamblor-hook.sh becomes
    // "/connect/tamblor-hook.sh" whatever separator the file system uses.
    for (const auto& part : fs::relative(e.path(), root)) path += "/" + part.string();
    files[path] = read(e.path());
  }
  return files;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(EmbeddedBundle, EveryFileIsServedWithItsSourceBytes) {
  const auto files = host_dist();
  ASSERT_TRUE(files.count("/index.html"));
  ASSERT_TRUE(files.count("/migration-target.html"));
  ASSERT_TRUE(files.count("/migration-target.js"));
  ASSERT_TRUE(files.count("/manifest.json"));

  std::set<std::string> in_map;
  for (const config::AssetEntry& e : EMBEDDED_ASSET_MAP.entries) in_map.insert(std::string(e.path));
  std::set<std::string> on_disk;
  for (const auto& [path, bytes] : files) on_disk.insert(path);
  // Comparing whole sets catches both directions: a file that was not embedded and an entry whose
  // file is gone from the folder.
  EXPECT_EQ(in_map, on_disk);

  for (const auto& [path, bytes] : files) {
    // Going through the server, not straight to the map, also covers the step from the request's
    // URL to the bundle path and the decoding of the stored stream.
    const config::BundleResponse r = config::serve_bundle_request(
        EMBEDDED_ASSET_MAP, {"GET", std::string(config::LOCAL_BUNDLE_ORIGIN) + path, "tamblor://localhost"});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(text(r.body), bytes) << path;
  }
}

TEST(EmbeddedBundle, PagesAndScriptsGoOutAsTheWebViewNeedsThem) {
  const auto type_of = [](const std::string& path) {
    const config::BundleResponse r = config::serve_bundle_request(
        EMBEDDED_ASSET_MAP, {"GET", std::string(config::LOCAL_BUNDLE_ORIGIN) + path, "tamblor://localhost"});
    // The content type is read by position, as the second header, so a change in the order of the
    // response headers fails these tests. With fewer than two headers, at() throws and the test
    // fails.
    return r.headers.at(1).second;
  };
  const auto manifest = nlohmann::json::parse(text(*EMBEDDED_ASSET_MAP.get("/manifest.json")));
  // The entry script's path is taken from the manifest, so a rebuild that renames the script needs
  // no change here.
  const std::string entry = manifest.at("entry");
  EXPECT_EQ(type_of("/"), "text/html");
  // The map has no entry called "/today", as the slot test below confirms, so this type comes from
  // how the server treats a path without a file.
  EXPECT_EQ(type_of("/today"), "text/html");
  EXPECT_EQ(type_of("/migration-target.html"), "text/html");
  EXPECT_EQ(type_of("/migration-target.js"), "text/javascript");
  EXPECT_EQ(type_of(entry), "text/javascript");
  // The entry page loads the entry script, the target page its own script.
  EXPECT_NE(text(*EMBEDDED_ASSET_MAP.get("/index.html")).find("src=\"" + entry + "\""), std::string::npos);
  EXPECT_NE(text(*EMBEDDED_ASSET_MAP.get("/migration-target.html")).find("src=\"/migration-target.js\""),
            std::string::npos);
}

// The web application's AI tool settings fetch the hook script from the bundle; it is the
// script that the native installer writes, byte for byte.
TEST(EmbeddedBundle, ServesTheInstalledHookScript) {
  const config::BundleResponse r = config::serve_bundle_request(
      EMBEDDED_ASSET_MAP,
      {"GET", std::string(config::LOCAL_BUNDLE_ORIGIN) + "/connect/tamblor-hook.sh", "tamblor://localhost"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.at(1).second, "text/x-shellscript");
  const std::string installed = read(TAMBLOR_HOOK_SCRIPT);
  // Since read returns an empty string for a missing file, this check makes a wrong script path
  // fail here with a clear cause instead of as a difference in content.
  ASSERT_FALSE(installed.empty());
  EXPECT_EQ(text(r.body), installed);
}

TEST(EmbeddedBundle, ManifestListsTheBundle) {
  const auto files = host_dist();
  const auto manifest = nlohmann::ordered_json::parse(files.at("/manifest.json"));
  EXPECT_EQ(manifest.at("schemaVersion"), 1);
  EXPECT_EQ(manifest.at("fixture"), false);
  EXPECT_EQ(manifest.at("qualified"), false);
  EXPECT_TRUE(files.count(manifest.at("entry").get<std::string>()));
  std::map<std::string, std::size_t> listed;
  std::size_t total = 0;
  for (const auto& f : manifest.at("files")) {
    // Keyed by path, so the order in which the manifest lists its files does not matter to the
    // comparison below.
    listed[f.at("path")] = f.at("bytes");
    total += f.at("bytes").get<std::size_t>();
  }
  std::map<std::string, std::size_t> expected;
  for (const auto& [path, bytes] : files) {
    // These two files are not listed in the manifest, and so their sizes are not part of
    // totalBytes either.
    if (path != "/manifest.json" && path != "/metafile.json") expected[path] = bytes.size();
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(manifest.at("totalBytes").get<std::size_t>(), total);
}

TEST(EmbeddedBundle, IndexPutsEveryPathInItsOwnSlot) {
  const auto& map = EMBEDDED_ASSET_MAP;
  ASSERT_FALSE(map.entries.empty());
  EXPECT_EQ(map.displacements.size(), config::perfect_hash::bucket_count(map.entries.size()));
  for (std::size_t slot = 0; slot < map.entries.size(); ++slot) {
    // Comparing addresses and not just paths proves that the hash leads to this very position in
    // the table, so no two entries can answer for the same slot.
    EXPECT_EQ(map.find(map.entries[slot].path), &map.entries[slot]) << map.entries[slot].path;
  }
  // Every slot is taken, so each of these lands on some entry and must still be absent.
  for (const char* absent : {"/today", "/index.htm", "/index.html/", "index.html", "/INDEX.HTML", "",
                             "/migration-target.js.map", "/chunk-00000000.js"}) {
    EXPECT_EQ(map.find(absent), nullptr) << absent;
    EXPECT_FALSE(map.get(absent)) << absent;
  }
}

TEST(EmbeddedBundle, StreamsDeclareA22BitWindowAndScriptsAreHashed) {
  const auto files = host_dist();
  // A multiset, because two scripts with identical bytes have the same hash and both must be
  // counted.
  std::multiset<std::string> expected_hashes;
  for (const auto& [path, bytes] : files) {
    // The length test comes first: for a path shorter than 3 characters the subtraction would wrap
    // to a huge offset and substr would throw.
    if (path.size() < 3 || path.substr(path.size() - 3) != ".js") continue;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    unsigned char b64[64];
    // Base64 turns the 32 digest bytes into 44 characters plus a terminating zero, 45 bytes in the
    // 64-byte buffer. The returned count leaves out the zero.
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    expected_hashes.insert("'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'");
  }
  std::multiset<std::string> hashes;
  for (const config::SourceHash& h : EMBEDDED_ASSET_MAP.script_hashes) {
    EXPECT_EQ(h.kind, config::SourceHash::Kind::Script);
    // The quoted form has 8 characters of opening quote and "sha256-", 44 of Base64 and 1 closing
    // quote, 53 together.
    EXPECT_EQ(h.text.size(), 53u);
    hashes.insert(std::string(h.text));
  }
  EXPECT_EQ(hashes, expected_hashes);
  EXPECT_EQ(EMBEDDED_ASSET_MAP.csp_hashes("/index.html").size(), EMBEDDED_ASSET_MAP.script_hashes.size());

  for (const config::AssetEntry& e : EMBEDDED_ASSET_MAP.entries) {
    // First bit set, then 3 bits n with window 17 + n: 22 is n = 5.
    ASSERT_FALSE(e.data.empty());
    // Bits are taken from the low end: 1 for the first bit and 5 << 1 = 10 for n add up to 0x0b.
    // The mask drops the upper four bits, which do not belong to the window size.
    EXPECT_EQ(e.data[0] & 0x0f, 0x0b) << e.path;
  }
}

// True when [p, p + n) lies inside one mapping of the process that is not writable.
bool in_read_only_mapping(const void* p, std::size_t n) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto begin = reinterpret_cast<std::uintptr_t>(p), end = begin + n;
  while (std::getline(maps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char perms[5] = {};
    // The four permission characters and their terminating zero just fill perms. A line that does
    // not give all three fields is skipped.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
    // The second permission character is the write flag: "r--p" gives true and "rw-p" false. A
    // range that straddles two neighbouring mappings matches neither and ends in false.
    if (begin >= lo && end <= hi) return perms[1] == '-';
  }
  return false;
}

TEST(EmbeddedBundle, DataStaysInTheExecutablesReadOnlyData) {
  for (const config::AssetEntry& e : EMBEDDED_ASSET_MAP.entries) {
    // A heap copy or a table filled at start-up would sit in a writable mapping and fail here.
    EXPECT_TRUE(in_read_only_mapping(e.data.data(), e.data.size())) << e.path;
  }
  EXPECT_TRUE(in_read_only_mapping(config::DEFAULT_WINDOW_ICON.rgba.data(), config::DEFAULT_WINDOW_ICON.rgba.size()));
  // The tables themselves are constant-initialised and made read-only after relocation.
  EXPECT_TRUE(in_read_only_mapping(&EMBEDDED_ASSET_MAP, sizeof EMBEDDED_ASSET_MAP));
  EXPECT_TRUE(in_read_only_mapping(EMBEDDED_ASSET_MAP.entries.data(), EMBEDDED_ASSET_MAP.entries.size_bytes()));
}

TEST(EmbeddedBundle, DefaultWindowIconIsTheDecodedPng) {
  const auto& icon = config::DEFAULT_WINDOW_ICON;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 * 32 pixels of 4 bytes each. The alpha lookups below index the data without a bounds check,
  // so this has to stop the test on any other size.
  ASSERT_EQ(icon.rgba.size(), 4096u);

  png_image image{};
  // libpng's simplified reader wants the version set before the file is opened, and the format set
  // before the buffer is sized, because PNG_IMAGE_SIZE depends on it.
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, TAMBLOR_ICON_PNG)) << image.message;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> expected(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks for tightly packed rows, the layout that the embedded icon is compared
  // with.
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, expected.data(), 0, nullptr)) << image.message;
  EXPECT_TRUE(std::equal(icon.rgba.begin(), icon.rgba.end(), expected.begin(), expected.end()));

  // Alpha is the fourth byte of a pixel in row order: (16, 16) is byte (16 * 32 + 16) * 4 + 3 =
  // 2115, and (31, 31) is 4095, the last one.
  const auto alpha = [&](int x, int y) { return icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 0), 0);
  EXPECT_EQ(alpha(0, 31), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
}

}  // namespace

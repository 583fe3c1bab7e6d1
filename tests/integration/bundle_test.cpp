// The embedded bundle as every web view of the assembled application loads it.
#include <string>

#include "app_fixture.h"
#include "config/assets/embedded.h"

namespace integration_test {
namespace {

std::string header(const fw::SchemeResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

// Keys of the asset map begin with a slash, as in "/index.html". A missing asset records a failure
// but still returns an empty string, so the caller runs on.
std::string file_text(const char* path) {
  auto bytes = config::EMBEDDED_ASSET_MAP.get(path);
  EXPECT_TRUE(bytes) << path;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

class Bundle : public AppFixture {
 protected:
  fw::SchemeResponse get(const std::string& label, const std::string& url) {
    fw::SchemeRequest request;
    request.url = url;
    auto response = control().scheme_request(label, request).wait(app_);
    EXPECT_TRUE(response) << url << " was not answered";
    return response.value_or(fw::SchemeResponse{0, {}, {}});
  }
};

TEST_F(Bundle, FilesRoutesAndFallbacks) {
  window("main", "index.html");
  EXPECT_EQ(control().window_info("main")->url, "tamblor://localhost");
  const std::string index = file_text("/index.html");
  const std::string target = file_text("/migration-target.html");
  ASSERT_NE(index, target);

  // The body is a reference to one of the two strings above, so those must outlive the table.
  struct Case {
    const char* url;
    const std::string& body;
    const char* type;
  };
  // Unknown paths answer with the index page and status 200, even one that looks like a script or
  // differs only in letter case. Query and fragment are ignored, and a path without extension
  // finds its .html file: "/migration-target" gives migration-target.html.
  const Case cases[] = {
      {"tamblor://localhost", index, "text/html"},
      {"tamblor://localhost/", index, "text/html"},
      {"tamblor://localhost/index.html", index, "text/html"},
      {"tamblor://localhost/today", index, "text/html"},
      {"tamblor://localhost/desktop/tray/", index, "text/html"},
      {"tamblor://localhost/api/v1/things", index, "text/html"},
      {"tamblor://localhost/INDEX.HTML", index, "text/html"},
      {"tamblor://localhost/assets/missing-0123.js", index, "text/html"},
      {"tamblor://localhost/migration-target.html?from=main#step", target, "text/html"},
      {"tamblor://localhost/migration-target", target, "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = get("main", c.url);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(header(r, "Content-Type"), c.type);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "tamblor://localhost");
  }
  // An existing file wins over the index fallback and carries its own content type.
  auto script = get("main", "tamblor://localhost/migration-target.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(header(script, "Content-Type"), "text/javascript");
  EXPECT_EQ(script.body, file_text("/migration-target.js"));
}

TEST_F(Bundle, EachWebViewKeepsTheOriginOfItsFirstPage) {
  window("main", "https://www.tamblor.com/today");
  window("quick-add", "tamblor://localhost/desktop/quick-add");
  // A data: page has an opaque origin, which is written as "null" in the header.
  window("offline-migration-target", "data:text/html,<p>x</p>");
  // Navigation later does not move the origin a web view was bound to.
  ASSERT_TRUE(control().navigate("main", "tamblor://localhost/index.html"));

  // The header still names the first page's origin, although the window now shows a local page.
  EXPECT_EQ(header(get("main", "tamblor://localhost/index.html"), "Access-Control-Allow-Origin"),
            "https://www.tamblor.com");
  EXPECT_EQ(header(get("quick-add", "tamblor://localhost/index.html"), "Access-Control-Allow-Origin"),
            "tamblor://localhost");
  EXPECT_EQ(header(get("offline-migration-target", "tamblor://localhost/migration-target.html"),
                   "Access-Control-Allow-Origin"),
            "null");

  // A window built again under the same label is bound afresh.
  ASSERT_TRUE(app_.get_window("main")->destroy().ok());
  // The label is free again only after the destroy above.
  window("main", "tamblor://localhost/index.html");
  EXPECT_EQ(header(get("main", "tamblor://localhost/"), "Access-Control-Allow-Origin"), "tamblor://localhost");
}

}  // namespace
}  // namespace integration_test

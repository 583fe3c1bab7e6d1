// The three custom schemes answer every request of their scheme alike, from constants.
#include <gtest/gtest.h>

#include <string>

#include "config/origins.h"
#include "core/schemes.h"
#include "fixture.h"

namespace {

using core_test::make_app;

struct SchemeCase {
  std::string url;
  std::string method;
  int status;
  bool has_csp;
};

// The probe window only serves as the sender of the requests, so it sits on about:blank and not on
// a page of the schemes under test. It is made from t, so t has to stay declared before it:
// members are built in that order and destroyed in reverse.
class SchemePages : public ::testing::Test {
 protected:
  core_test::TestApp t = make_app();
  fw::Window probe = t.window("probe", "about:blank");

  // A request without an answer fails the expectation but yields a default response, so the
  // caller's checks go on and no empty optional is read.
  fw::SchemeResponse request(const std::string& url, const std::string& method = "GET") {
    fw::SchemeRequest req;
    req.method = method;
    req.url = url;
    auto answer = t.control().scheme_request("probe", req).wait(t.app);
    EXPECT_TRUE(answer.has_value()) << url;
    return answer.value_or(fw::SchemeResponse{});
  }
};

TEST_F(SchemePages, EveryRequestOfASchemeGetsTheSameAnswer) {
  const std::string csp(core::STATIC_PAGE_CSP);
  const SchemeCase cases[] = {
      {"tamblor-start://localhost/index.html", "GET", 200, false},
      {"tamblor-start://other/deep/path?q=1#f", "POST", 200, false},
      {"tamblor-settings://localhost/index.html", "GET", 403, true},
      {"tamblor-settings://localhost/anything?x", "DELETE", 403, true},
      {"tamblor-migration://localhost/index.html", "GET", 200, true},
      {"tamblor-migration://localhost/index.html?x#y", "PUT", 200, true},
  };
  // One slot for each scheme. The first case of a scheme fills its slot and later cases are
  // compared with it, which shows that host, path, query and method make no difference.
  std::string first_body[3];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.method);
    auto r = request(c.url, c.method);
    EXPECT_EQ(r.status, c.status);
    ASSERT_GE(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
    if (c.has_csp) {
      ASSERT_EQ(r.headers.size(), 2u);
      EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Content-Security-Policy", csp}));
    } else {
      EXPECT_EQ(r.headers.size(), 1u);
    }
    int scheme = c.url.rfind("tamblor-start", 0) == 0 ? 0 : c.url.rfind("tamblor-settings", 0) == 0 ? 1 : 2;
    if (first_body[scheme].empty()) first_body[scheme] = r.body;
    EXPECT_EQ(r.body, first_body[scheme]);
  }
  EXPECT_EQ(first_body[1], "Developer settings unavailable");
  EXPECT_NE(first_body[2].find("准备本机离线入口"), std::string::npos);
}

TEST_F(SchemePages, StartPageCarriesTheTodayAddressAsAStringLiteral) {
  auto body = request("tamblor-start://localhost/index.html").body;
  EXPECT_EQ(body.find("window.__TAMBLOR_START_URL__"), std::string::npos);
  const std::string literal = "\"" + std::string(config::PRODUCTION_WEB_ORIGIN) + "/today\"";
  EXPECT_NE(body.find("new OfflineApp(document.getElementById(\"app\"), " + literal + ")"), std::string::npos);
}

TEST(StartPageRendering, EscapesWhatCouldEndTheStringOrTheScript) {
  auto page = core::render_start_page("https://h/\"x\\</script>\n");
  EXPECT_NE(page.find(R"("https://h/\"x\\\u003c/script>\n")"), std::string::npos);
  // The escaped line break is part of the search, so the closing tag of the page's own script does
  // not match.
  EXPECT_EQ(page.find("</script>\\n"), std::string::npos);
}

}  // namespace

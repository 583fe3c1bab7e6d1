// The storage-key rule and the presigned-URL rule, as tables of cases.
#include <gtest/gtest.h>

#include "attachments/storage_rules.h"
#include "https_test_server.h"

namespace {

using desktop_attachment_download::redirect_target;
using desktop_attachment_download::trusted_cos_redirect;
using desktop_attachment_download::validate_key;

// Runs the key rule and the redirect rule over tables that pair each input with its expected
// verdict. validate_key takes a key and the owner whose prefix the key must carry;
// trusted_cos_redirect takes a URL and the key that was asked for, and gives the normalised URL on
// success. redirect_target starts from a response head instead and takes the URL from its Location
// header. The table rows also compare the error code of a refusal, so a denial with a different
// code fails.
TEST(StorageKey, OnlyUnderTheOwnersPrefix) {
  struct Case {
    std::string key;
    std::string owner;
    bool ok;
  };
  // The prefix "things/u1/" is 10 bytes, so this key is exactly 2048 long and passes; the row that
  // appends one more "a" makes 2049 and is refused.
  const std::string long_key = "things/u1/" + std::string(2048 - 10, 'a');
  // The owner is checked as well as the key: an empty owner, "." or "..", or one holding a slash,
  // "@" or a space is refused even though the key does start with "things/" and that owner. The
  // u12 row needs the slash in the comparison, since "things/u1" alone is also a prefix of
  // "things/u12/a".
  const Case cases[] = {
      {"things/u1/a.pdf", "u1", true}, {"things/u1/dir/a-b_c.pdf", "u1", true},
      {long_key, "u1", true},          {long_key + "a", "u1", false},
      {"things/u1/", "u1", false},     {"things/u1", "u1", false},
      {"things/u1/dir/", "u1", false}, {"things/u1//a", "u1", false},
      {"things/u1/./a", "u1", false},  {"things/u1/../u2/a", "u1", false},
      {"things/u12/a", "u1", false},   {"Things/u1/a", "u1", false},
      {"things/u1/a b", "u1", false},  {"things/u1/a%2Fb", "u1", false},
      {"things/u1/a+b", "u1", false},  {"things/u1/a~b", "u1", false},
      {"things/u1/a\\b", "u1", false}, {"things/u1/\xC3\xA9", "u1", false},
      {"things//a", "", false},        {"things/a/b/c", "a/b", false},
      {"things/u@x/a", "u@x", false},  {"things/u x/a", "u x", false},
      {"things/./a", ".", false},      {"things/../a", "..", false},
  };
  for (const auto& c : cases) {
    auto r = validate_key(c.key, c.owner);
    EXPECT_EQ(r.ok(), c.ok) << c.key << " / " << c.owner;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "DESKTOP_ATTACHMENT_KEY_DENIED");
    }
  }
}

TEST(PresignedUrl, TheStoresShapeTheKeyAndASignature) {
  const std::string domain(test_support::OBJECT_STORAGE_DOMAIN);
  const std::string host = "files-125.cos.region-1." + domain;
  const std::string key = "things/u1/dir/a.pdf";
  const std::string sig = "?q-signature=abc";
  struct Case {
    std::string url;
    bool ok;
  };
  // The first host label must end in a hyphen and digits, with nothing needed before the hyphen:
  // "-1" passes, "files-" and "files-12a" do not. "cos" and exactly one region label follow. The
  // path must match the key without decoding, so "dir%2Fa.pdf" fails, while the query name is
  // decoded, so "q%2Dsignature" counts. One non-empty q-signature is enough even after an empty
  // one. A bare "#" is refused like a full fragment.
  const Case cases[] = {
      {"https://" + host + "/" + key + sig, true},
      {"https://" + host + ":443/" + key + sig, true},
      {"https://FILES-125.COS.REGION-1." + domain + "/" + key + sig, true},
      {"https://a-b-1.cos.r." + domain + "/" + key + sig, true},
      {"https://-1.cos.r." + domain + "/" + key + sig, true},
      {"https://" + host + "/" + key + "?q-signature=&x=1&q-signature=z", true},
      {"https://" + host + "/" + key + "?q%2Dsignature=abc", true},
      {"http://" + host + "/" + key + sig, false},
      {"https://" + host + ":8443/" + key + sig, false},
      {"https://files.cos.r." + domain + "/" + key + sig, false},
      {"https://files-.cos.r." + domain + "/" + key + sig, false},
      {"https://files-12a.cos.r." + domain + "/" + key + sig, false},
      {"https://files-1.cos." + domain + "/" + key + sig, false},
      {"https://files-1.cos.r.x." + domain + "/" + key + sig, false},
      {"https://" + host + "./" + key + sig, false},
      {"https://files-1.cos.r_1." + domain + "/" + key + sig, false},
      {"https://files-1.cdn.r." + domain + "/" + key + sig, false},
      {"https://files-1.cos.r.other.example/" + key + sig, false},
      {"https://127.0.0.1/" + key + sig, false},
      {"https://" + host + "/things/u1/dir%2Fa.pdf" + sig, false},
      {"https://" + host + "/things/u1/other.pdf" + sig, false},
      {"https://" + host + "/" + key, false},
      {"https://" + host + "/" + key + "?q-signature=", false},
      {"https://" + host + "/" + key + "?Q-Signature=abc", false},
      {"https://user@" + host + "/" + key + sig, false},
      {"https://:pw@" + host + "/" + key + sig, false},
      {"https://" + host + "/" + key + sig + "#", false},
      {"https://" + host + "/" + key + sig + "#f", false},
      {"/" + key + sig, false},
  };
  for (const auto& c : cases) {
    auto r = trusted_cos_redirect(c.url, key);
    EXPECT_EQ(r.ok(), c.ok) << c.url;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "DESKTOP_ATTACHMENT_REDIRECT_DENIED");
    }
  }
  // The caller sends to the normalised URL.
  EXPECT_EQ(trusted_cos_redirect("https://FILES-125.COS.REGION-1." + domain + ":443/" + key + sig, key)->href(),
            "https://" + host + "/" + key + sig);
}

TEST(PresignedUrl, RedirectTargetReadsTheFirstLocationAsHeaderText) {
  // Acceptable as it stands, so each refusal below comes from how the header is chosen or from the
  // bytes added to it.
  const std::string good =
      "https://files-1.cos.r." + std::string(test_support::OBJECT_STORAGE_DOMAIN) + "/things/u1/a?q-signature=s";
  auto head = [](std::vector<net::Header> headers) {
    net::ResponseHead h;
    h.status = 302;
    h.headers = std::move(headers);
    return h;
  };
  EXPECT_TRUE(redirect_target(head({{"Location", good}, {"Location", "https://x/"}}), "things/u1/a").ok());
  EXPECT_FALSE(redirect_target(head({}), "things/u1/a").ok());
  // The extra bytes land in the query behind a non-empty signature, so host, path and signature
  // still fit; the non-ASCII text, and the control byte in the next check, are what cause the
  // refusal.
  EXPECT_FALSE(redirect_target(head({{"Location", good + "\xC3\xA9"}}), "things/u1/a").ok());
  EXPECT_FALSE(redirect_target(head({{"Location", good + "\x01"}}), "things/u1/a").ok());
  // A good second Location does not rescue a bad first one, the mirror of the accepted case above.
  EXPECT_FALSE(redirect_target(head({{"Location", "https://x/"}, {"Location", good}}), "things/u1/a").ok());
}

}  // namespace

/*
 * Checks base::Url against a table of inputs, each with an optional base and the serialisation or
 * failure expected of it. One loop parses each row, compares the result, and parses the serialised
 * form again to show that it is stable. Separate tests cover what the table cannot express or does
 * not look at: raw NUL bytes, the single components, and the form and percent encoding helpers.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace {

using base::Url;

struct Case {
  const char* input;
  const char* base;  // nullptr: none
  const char* href;  // nullptr: the parse fails
  // A row that leaves this out does not have its origin checked. The text "null" is a real
  // expectation, the serialised form of an opaque origin.
  const char* origin = "";
};

// Each row is a behaviour of the URL Standard that browsers agree on.
const Case kCases[] = {
    // special schemes, case, default ports, white space
    {"  HTTPS://Example.COM:443/a?b#c \n", nullptr, "https://example.com/a?b#c", "https://example.com"},
    {"http://example.com:80", nullptr, "http://example.com/", "http://example.com"},
    {"http://example.com:8080/", nullptr, "http://example.com:8080/", "http://example.com:8080"},
    {"ws://h:81/x", nullptr, "ws://h:81/x", "ws://h:81"},
    {"wss://h:443", nullptr, "wss://h/", "wss://h"},
    {"ftp://h:21/f", nullptr, "ftp://h/f", "ftp://h"},
    {"ht\ttp://ex\nample.com/p\ra", nullptr, "http://example.com/pa"},
    {"http://h:65536/", nullptr, nullptr},
    {"http://h:1a/", nullptr, nullptr},
    {"http://h:/x", nullptr, "http://h/x"},
    {"http:\\\\h\\a\\b", nullptr, "http://h/a/b"},
    {"http:/h/x", nullptr, "http://h/x"},
    {"http:h", nullptr, "http://h/"},
    {"http://", nullptr, nullptr},
    {"http://user:pa:ss@h/", nullptr, "http://user:pa%3Ass@h/", "http://h"},
    {"http://a@b@h/", nullptr, "http://a%40b@h/"},
    {"http://@h/", nullptr, "http://h/"},
    {"http://user@/x", nullptr, nullptr},
    // paths: dot segments, percent-encoded dots, encoding
    {"http://h/a/b/../c/./d", nullptr, "http://h/a/c/d"},
    {"http://h/a/%2e%2E/b/%2e/c", nullptr, "http://h/b/c"},
    {"http://h/a/.%2e", nullptr, "http://h/"},
    {"http://h/../../x", nullptr, "http://h/x"},
    {"http://h/a b/\xc3\xa9?q r#f g", nullptr, "http://h/a%20b/%C3%A9?q%20r#f%20g"},
    {"http://h/{x}`?'\"", nullptr, "http://h/%7Bx%7D%60?%27%22"},
    {"sc://h/?'", nullptr, "sc://h/?'", "null"},
    {"http://h/%zz%41", nullptr, "http://h/%zz%41"},
    // hosts: IPv4 forms, IPv6, forbidden code points, IDNA
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://2130706433/", nullptr, "http://127.0.0.1/"},
    {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
    {"http://192.168.257/", nullptr, "http://192.168.1.1/"},
    {"http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
    {"http://256.0.0.1/", nullptr, nullptr},
    {"http://1.2.3.4.5/", nullptr, nullptr},
    {"http://4294967296/", nullptr, nullptr},
    {"http://1.2.3.09/", nullptr, nullptr},
    {"http://foo.09/", nullptr, nullptr},
    {"http://foo.0x/", nullptr, nullptr},
    {"http://09.foo/", nullptr, "http://09.foo/"},
    {"http://%31%32%37.0.0.1/", nullptr, "http://127.0.0.1/"},
    {"http://[::1]:8080/", nullptr, "http://[::1]:8080/", "http://[::1]:8080"},
    {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/"},
    {"http://[2001:DB8:0:0:1:0:0:1]/", nullptr, "http://[2001:db8::1:0:0:1]/"},
    {"http://[1:0:0:2::3:0]/", nullptr, "http://[1::2:0:0:3:0]/"},
    {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
    {"http://[1::2::3]/", nullptr, nullptr},
    {"http://[::1/", nullptr, nullptr},
    {"http://[::1.2.3]/", nullptr, nullptr},
    {"http://a b/", nullptr, nullptr},
    {"http://a<b/", nullptr, nullptr},
    {"http://a%25b/", nullptr, nullptr},
    {"http://a%2Fb/", nullptr, nullptr},
    {"http://a^b/", nullptr, nullptr},
    {"http://EXAMPLE.com./", nullptr, "http://example.com./"},
    {"http://b\xc3\xbc\x63her.de/", nullptr, "http://xn--bcher-kva.de/", "http://xn--bcher-kva.de"},
    {"http://\xe4\xbe\x8b\xe5\xad\x90\xe3\x80\x82\xe6\xb5\x8b\xe8\xaf\x95/", nullptr,
     "http://xn--fsqu00a.xn--0zwm56d/"},
    {"http://fa\xc3\x9f.de/", nullptr, "http://xn--fa-hia.de/"},  // non-transitional
    {"http://XN--BCHER-KVA.de/", nullptr, "http://xn--bcher-kva.de/"},
    {"http://xn--a.com/", nullptr, nullptr},
    {"http://\xef\xbc\xa1.com/", nullptr, "http://a.com/"},  // full-width letter maps
    {"http://\xe2\x80\x8b/", nullptr, nullptr},              // only a zero-width space
    // A NUL is a forbidden domain code point wherever it stands, also before a label
    // that needs IDNA: the host is never cut short at it.
    {"https://tamblor.com%00.\xc3\xa9vil.com/", nullptr, nullptr},
    {"https://tamblor.com%00/", nullptr, nullptr},
    // UTS #46 as the URL Standard configures it: no STD3 rules, no hyphen or DNS length
    // checks, but the bidi and joiner rules.
    {"https://%e2%98%83", nullptr, "https://xn--n3h/", "https://xn--n3h"},
    {"https://\xe2\x98\x83.com/", nullptr, "https://xn--n3h.com/"},
    {"https://\xf0\x9f\x91\x8d.example/", nullptr, "https://xn--yp8h.example/"},
    {"https://xn--n3h/", nullptr, "https://xn--n3h/"},
    {"http://ab--c/", nullptr, "http://ab--c/"},
    {"http://-x-.com/", nullptr, "http://-x-.com/"},
    {"http://\xc3\xa9-/", nullptr, "http://xn----9fa/"},
    {"http://a..b/", nullptr, "http://a..b/"},
    {"http://\xd7\x90\xd7\x91/", nullptr, "http://xn--4dbc/"},
    {"http://\xd7\x90"
     "a/",
     nullptr, nullptr},  // a right-to-left label ending in a Latin letter
    {"http://a.\xd7\x90"
     "a/",
     nullptr, nullptr},
    {"http://a\xe2\x80\x8d"
     "b/",
     nullptr, nullptr},                        // a zero-width joiner where no rule allows one
    {"http://xn--ab-m1t/", nullptr, nullptr},  // the same as an A-label
    // non-special and opaque
    {"sc://H%41st:9/p?q#f", nullptr, "sc://H%41st:9/p?q#f", "null"},
    {"sc://a b/", nullptr, nullptr},
    {"sc://[::1]/", nullptr, "sc://[::1]/"},
    {"sc:/p/../q", nullptr, "sc:/q"},
    {"sc:", nullptr, "sc:"},
    {"mailto:Joe@Example.com?subject=hi", nullptr, "mailto:Joe@Example.com?subject=hi", "null"},
    {"javascript:alert(1) ", nullptr, "javascript:alert(1)", "null"},
    {"data:text/plain,\x01x", nullptr, "data:text/plain,%01x"},
    {"tamblor://localhost/index.html", nullptr, "tamblor://localhost/index.html", "null"},
    {"blob:https://a.com:444/uuid", nullptr, "blob:https://a.com:444/uuid", "https://a.com:444"},
    {"blob:sc://a/uuid", nullptr, "blob:sc://a/uuid", "null"},
    {"sc://a/.//b", nullptr, "sc://a//b"},
    {"sc:/.//b", nullptr, "sc:/.//b"},
    // file
    {"file:///C|/x/../..", nullptr, "file:///C:/"},
    {"file://localhost/etc/hosts", nullptr, "file:///etc/hosts", "null"},
    {"file://Server/share", nullptr, "file://server/share"},
    {"file:c:\\a", nullptr, "file:///c:/a"},
    {"FILE:/x", nullptr, "file:///x"},
    // relative
    {"../c?d", "http://h/a/b/x", "http://h/a/c?d"},
    {"//other:81/p", "https://h/a", "https://other:81/p"},
    {"?q", "http://h/a/b?x#y", "http://h/a/b?q"},
    {"#f", "http://h/a?x#y", "http://h/a?x#f"},
    {"", "http://h/a?x#y", "http://h/a?x"},
    {"\\x", "http://h/a/b", "http://h/x"},
    {"http:x", "http://h/a/b", "http://h/a/x"},
    {"https:x", "http://h/a/b", "https://x/"},
    {"/x", "sc://h/a", "sc://h/x"},
    {"x", "mailto:a", nullptr},
    {"#f", "mailto:a?q", "mailto:a?q#f"},
    {"x", nullptr, nullptr},
    {"b", "file:///C:/a", "file:///C:/b"},
    {"/b", "file:///C:/a", "file:///C:/b"},
    {"..", "file:///C:/a/b", "file:///C:/"},
};

// A fatal assertion in the loop returns from the whole test, so the rows after it do not run; a
// failed EXPECT lets the loop go on.
TEST(Url, ParsesAndSerialisesLikeBrowsers) {
  for (const auto& c : kCases) {
    // Names the row in each failure message, since all rows share the same assertions.
    SCOPED_TRACE(std::string(c.input) + (c.base ? std::string(" against ") + c.base : ""));
    // Declared outside the block below so that the base is still alive when its address is passed
    // to the parser.
    std::optional<Url> base;
    if (c.base) {
      auto b = Url::parse(c.base);
      ASSERT_TRUE(b.ok()) << b.error();
      // Copied out because b ends with this block.
      base = *b;
    }
    // A null pointer means that there is no base, and then a relative input such as x must fail.
    auto u = Url::parse(c.input, base ? &*base : nullptr);
    if (!c.href) {
      // The message asks for href() only if the parse wrongly succeeded, because a failed result
      // holds no Url to read.
      EXPECT_FALSE(u.ok()) << (u.ok() ? u->href() : "");
      // EXPECT_FALSE does not stop the test, so this check keeps error() from being read on a
      // result that holds a value.
      if (!u.ok()) {
        // rfind with position 0 can match only at the start, so this tests for the prefix and
        // leaves the rest of the message free.
        EXPECT_EQ(u.error().rfind("invalid URL: ", 0), 0u);
      }
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(u->href(), c.href);
    if (*c.origin) {
      EXPECT_EQ(u->origin(), c.origin);
    }
    // Serialising and parsing again gives the same URL.
    auto again = Url::parse(u->href());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->href(), u->href());
  }
}

TEST(Url, RawNulInAHostIsRefused) {
  using namespace std::string_literals;
  // The s suffix makes std::string objects that keep the bytes after the NUL. The table above
  // holds plain char pointers, which would end at it, so these inputs need a test of their own.
  for (const auto& input : {"https://tamblor.com\0.\xc3\xa9vil.com/"s, "https://tamblor.com\0/"s, "sc://a\0b/"s}) {
    auto u = Url::parse(input);
    EXPECT_FALSE(u.ok()) << u->href();
  }
}

TEST(Url, Components) {
  auto u = Url::parse("https://us%65r:pw@[::1]:8443/a/b?x=1#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme(), "https");
  // The user name stays percent-encoded as it was written; %65 is not turned into e.
  EXPECT_EQ(u->username(), "us%65r");
  EXPECT_EQ(u->password(), "pw");
  // An IPv6 host keeps its brackets, so a port can be appended without ambiguity.
  EXPECT_EQ(u->host(), "[::1]");
  EXPECT_TRUE(u->has_host());
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->port_or_default(), 8443);
  EXPECT_EQ(u->path(), "/a/b");
  EXPECT_EQ(u->query(), "x=1");
  EXPECT_EQ(u->fragment(), "frag");
  EXPECT_TRUE(u->is_special());
  // Only the fragment is dropped; the credentials, the port and the query stay.
  EXPECT_EQ(u->href_without_fragment(), "https://us%65r:pw@[::1]:8443/a/b?x=1");

  auto plain = Url::parse("https://h/");
  // port() reports only a port that the URL carries, while port_or_default() falls back to the
  // scheme's own, 443 for https.
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 443);
  EXPECT_EQ(plain->query(), std::nullopt);
  EXPECT_EQ(plain->fragment(), std::nullopt);
  // A question mark with nothing after it gives a query that is present but empty, which differs
  // from the nullopt of a URL without one.
  EXPECT_EQ(Url::parse("https://h/?#")->query(), "");

  auto mail = Url::parse("mailto:x@y");
  EXPECT_FALSE(mail->has_host());
  // Nothing after mailto: starts with a slash, so the rest is one opaque string and is not split
  // into segments.
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->path(), "x@y");
  EXPECT_TRUE(mail->is_opaque_origin());
  // The scheme has no default port, so there is nothing to fall back to.
  EXPECT_EQ(mail->port_or_default(), std::nullopt);

  // Web views give custom-scheme pages an origin of scheme and host.
  EXPECT_EQ(Url::parse("tamblor://localhost/index.html")->host_origin(), "tamblor://localhost");
  EXPECT_EQ(Url::parse("https://h:444/x")->host_origin(), "https://h:444");
  // A file URL stays without a usable origin here as well.
  EXPECT_EQ(Url::parse("file:///x")->host_origin(), "null");
}

TEST(Url, FormEncoding) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A plus sign decodes to a space, and the empty piece between two ampersands is skipped. A piece
  // without an equals sign gets an empty value, and only the first equals sign splits, so f=a=b
  // gives the value a=b. The byte ff is not valid UTF-8 and becomes the replacement character
  // U+FFFD.
  EXPECT_EQ(base::parse_form_urlencoded("a=1&b=x+y%20z&&c&=v&d=%e4%bd%a0&e=%ff&f=a=b"), (Pairs{{"a", "1"},
                                                                                               {"b", "x y z"},
                                                                                               {"c", ""},
                                                                                               {"", "v"},
                                                                                               {"d", "\xe4\xbd\xa0"},
                                                                                               {"e", "\xef\xbf\xbd"},
                                                                                               {"f", "a=b"}}));
  EXPECT_EQ(base::parse_form_urlencoded(""), Pairs{});
  // Form encoding leaves *, -, . and _ as they are but escapes ~ and !, and writes a space as a
  // plus sign.
  EXPECT_EQ(base::serialize_form_urlencoded({{"a b", "c&d=e"}, {"\xe4\xbd\xa0", "*-._~!"}}),
            "a+b=c%26d%3De&%E4%BD%A0=*-._%7E%21");
  // Escapes that are malformed or cut short pass through unchanged: %zz has no hex digits and %4
  // has only one.
  EXPECT_EQ(base::percent_decode("%41%4a%zz%4"), "AJ%zz%4");
  // The component set also escapes the slash, and a space becomes %20 here, not the plus sign of
  // form encoding.
  EXPECT_EQ(base::percent_encode("a b/\xc3\xa9", base::PercentEncodeSet::component), "a%20b%2F%C3%A9");
}

}  // namespace

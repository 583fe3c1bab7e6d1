// The URL parser on any bytes, alone and against bases of each kind: a parsed URL's href
// parses again to the same href, and its origin can be taken. Form-encoded pairs read back
// as the pairs written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/url.h"
#include "check.h"

namespace {

const base::Url* base_at(int k) {
  static const base::Url bases[] = {
      *base::Url::parse("https://user:pw@a.example:8443/b/c/d?q=1#f"),
      *base::Url::parse("file:///C:/x/y"),
      *base::Url::parse("sc://h/p/q"),
      *base::Url::parse("sc:opaque?x"),
  };
  return &bases[k];
}

void check_stable(const base::Result<base::Url>& url) {
  if (!url.ok()) return;
  const std::string href = url->href();
  auto again = base::Url::parse(href);
  if (!again.ok()) std::fprintf(stderr, "href %s: %s\n", href.c_str(), again.error().c_str());
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->href() == href);
  FUZZ_CHECK(again->origin() == url->origin());
  (void)url->host_origin();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_stable(base::Url::parse(text));
  for (int k = 0; k < 4; ++k) check_stable(base::Url::parse(text, base_at(k)));

  const auto pairs = base::parse_form_urlencoded(text);
  FUZZ_CHECK(base::parse_form_urlencoded(base::serialize_form_urlencoded(pairs)) == pairs);
  (void)base::percent_decode(text);
  FUZZ_CHECK(base::utf8_replace_invalid(base::utf8_replace_invalid(text)) == base::utf8_replace_invalid(text));
  return 0;
}

// Globs and URL patterns: the first line is the pattern, the rest the text or URL it is
// matched against. A glob matches its own text and its text with every "*" taken out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "check.h"
#include "config/grants/glob.h"
#include "config/grants/url_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view pattern = input.substr(0, nl);
  const std::string_view rest = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  if (auto glob = config::Glob::parse(pattern); glob.ok()) {
    (void)glob->matches(rest);
    FUZZ_CHECK(glob->matches(pattern));
    std::string stars_out;
    for (char c : pattern)
      if (c != '*') stars_out += c;
    FUZZ_CHECK(glob->matches(stars_out));
    FUZZ_CHECK(!glob->matches_everything() || glob->matches(rest));
  }
  if (auto url_pattern = config::UrlPattern::parse(pattern); url_pattern.ok()) {
    if (auto url = base::Url::parse(rest); url.ok()) {
      const bool by_url = url_pattern->matches(*url);
      FUZZ_CHECK(by_url == url_pattern->matches(config::url_pattern_input(*url)));
    }
  }
  return 0;
}

// The release manifest and semantic versions. The whole input is read as a manifest; each
// line is also read as a version, and versions that parse are written back unchanged and
// ordered consistently with the one before.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/semver.h"
#include "check.h"
#include "config/updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = updater::parse_manifest(text); m.ok()) {
    if (auto package = updater::select_package(m->raw, updater::platform_keys()); package.ok())
      (void)updater::is_https_url(package->url);
  }
  std::optional<base::SemVer> previous;
  std::size_t start = 0;
  for (int lines = 0; start <= text.size() && lines < 64; ++lines) {
    auto nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    (void)updater::is_https_url(line);
    auto v = base::SemVer::parse(line);
    if (!v.ok()) continue;
    auto again = base::SemVer::parse(v->to_string());
    FUZZ_CHECK(again.ok() && *again == *v && (*again <=> *v) == 0);
    if (previous) {
      FUZZ_CHECK((*previous < *v) == (*v > *previous));
      FUZZ_CHECK((*previous == *v) == (*v == *previous));
      FUZZ_CHECK(updater::is_newer(*v, *previous) == (*v > *previous));
    }
    previous = std::move(*v);
  }
  return 0;
}

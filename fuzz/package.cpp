// The update-package unpacker, into a fresh temporary folder. The first byte chooses the
// form: odd, the rest is written as it is; even, the rest is a tar archive that the harness
// compresses, so that mutations reach the archive's entries rather than only its gzip
// stream. After a successful unpack every link in the folder resolves, by the kernel's
// rules, to a place inside it, and nothing was made beside it.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "base/fs.h"
#include "check.h"
#include "config/updater/installer.h"

namespace fs = std::filesystem;

namespace {

std::string gzip(const std::uint8_t* data, std::size_t size) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, size) + 64, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *q != *r) return false;
  return true;
}

// Memory-backed where there is such a folder: the unpacker syncs every file it writes.
const fs::path& base_dir() {
  static const fs::path dir = [] {
    std::error_code ec;
    const fs::path tmp = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (tmp / "tamblor-fuzz-package-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const fs::path& base = base_dir();
  static const bool removed_at_exit = std::atexit([] {
                                        std::error_code e;
                                        fs::remove_all(base_dir(), e);
                                      }) == 0;
  (void)removed_at_exit;
  const fs::path work = base / "work";
  const fs::path dest = work / "app";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(dest);
  const fs::path package = base / "package.tar.gz";
  {
    std::ofstream out(package, std::ios::binary | std::ios::trunc);
    const std::string bytes =
        (data[0] & 1) ? std::string(reinterpret_cast<const char*>(data + 1), size - 1) : gzip(data + 1, size - 1);
    out << bytes;
  }

  const updater::UnpackLimits limits{.max_total_bytes = 1 << 20, .max_entries = 512};
  const auto status = updater::unpack_package(base::real_fs(), package, dest, limits);
  if (status.ok()) {
    const fs::path root = fs::canonical(dest);
    for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_symlink(ec)) continue;
      const fs::path resolved = fs::weakly_canonical(it->path(), ec);
      if (ec) {
        std::fprintf(stderr, "%s: %s\n", it->path().c_str(), ec.message().c_str());
        FUZZ_CHECK(!"a link that cannot be resolved");
      }
      if (!inside(root, resolved))
        std::fprintf(stderr, "%s -> %s\n", it->path().c_str(), fs::read_symlink(it->path(), ec).c_str());
      FUZZ_CHECK(inside(root, resolved));
    }
  }
  for (const auto& e : fs::directory_iterator(work)) FUZZ_CHECK(e.path().filename() == "app");
  fs::remove_all(work, ec);
  return 0;
}

#include "config/updater/installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/random.h"

namespace updater {
namespace fs = std::filesystem;
namespace {

// libarchive reads the package through the file-system seam, so a failing read is a test's
// choice like every other step.
struct SeamReader {
  base::FileSystem* fs = nullptr;
  int fd = -1;
  std::string buffer;
  std::string error;
};

la_ssize_t read_from_seam(struct archive* a, void* client, const void** buff) {
  auto* r = static_cast<SeamReader*>(client);
  auto chunk = r->fs->read(r->fd, 64 * 1024);
  if (!chunk) {
    r->error = chunk.error().text();
    archive_set_error(a, chunk.error().err_no ? chunk.error().err_no : EIO, "%s", r->error.c_str());
    return -1;
  }
  r->buffer = std::move(*chunk);
  *buff = r->buffer.data();
  return static_cast<la_ssize_t>(r->buffer.size());
}

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// Splits an archive path into its components, dropping "." and empty ones. Refuses
// absolute paths and "..".
base::Result<std::vector<std::string>> split_entry_path(std::string_view p) {
  if (p.empty()) return base::err("an entry has no name");
  if (p.front() == '/') return base::err("absolute path " + std::string(p));
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= p.size()) {
    auto slash = p.find('/', start);
    std::string_view part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return base::err("path leaves the folder: " + std::string(p));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

fs::path join(const fs::path& root, const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  fs::path out = root;
  for (std::size_t i = from; i < to; ++i) out /= parts[i];
  return out;
}

// The components of a link's text, in order, "." and empty ones dropped.
std::vector<std::string> link_text_parts(std::string_view target) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= target.size()) {
    auto slash = target.find('/', start);
    std::string_view part =
        target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// As many links as the kernel follows in one path lookup.
constexpr int MAX_LINK_HOPS = 40;

class Unpacker {
 public:
  Unpacker(base::FileSystem& fs, const fs::path& dest, const UnpackLimits& limits)
      : fs_(fs), dest_(dest), limits_(limits) {}

  base::Status run(const fs::path& package) {
    SeamReader reader;
    reader.fs = &fs_;
    auto fd = fs_.open(package, O_RDONLY);
    if (!fd) return fail("cannot read the package: " + fd.error().text());
    reader.fd = *fd;
    auto status = read_archive(reader);
    (void)fs_.close(reader.fd);
    if (!status) return status;
    // Each link was checked against what was unpacked before it; a later link can still
    // change where an earlier one leads ("x -> s/.." before "s -> ."), so every link is
    // checked again against the whole folder.
    for (const auto& [path, target] : links_) {
      auto dir = link_text_parts(path);
      dir.pop_back();
      if (auto s = check_link(dir, target.c_str(), path); !s) return s;
    }
    // Directory modes last, so a read-only folder did not stop its own contents.
    for (const auto& [path, mode] : dir_modes_) {
      if (auto s = fs_.chmod(path, mode); !s) return fail(s.error().text());
    }
    if (!top_.has_value()) return fail("the package is empty");
    return {};
  }

 private:
  static base::Err<std::string> fail(const std::string& why) {
    return base::err("the update package is not usable: " + why);
  }

  base::Status read_archive(SeamReader& reader) {
    std::unique_ptr<struct archive, ArchiveDeleter> a(archive_read_new());
    if (!a) return fail("out of memory");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open(a.get(), &reader, nullptr, read_from_seam, nullptr) != ARCHIVE_OK)
      return fail(archive_text(a.get(), reader));
    std::uint64_t entries = 0;
    for (;;) {
      struct archive_entry* entry = nullptr;
      int rc = archive_read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) return fail(archive_text(a.get(), reader));
      if (entries == 0 && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
        return fail("not a gzip-compressed archive");
      if (++entries > limits_.max_entries) return fail("too many entries");
      if (auto s = add_entry(a.get(), entry, reader); !s) return s;
    }
    // libarchive may take a failed read past the end of the data for the end of the input.
    if (!reader.error.empty()) return fail("cannot read the package: " + reader.error);
    return {};
  }

  static std::string archive_text(struct archive* a, const SeamReader& reader) {
    if (!reader.error.empty()) return "cannot read the package: " + reader.error;
    const char* text = archive_error_string(a);
    return text ? text : "unreadable archive";
  }

  // The entry's components below the top-level folder; nullopt for the top-level folder
  // itself.
  base::Result<std::optional<std::vector<std::string>>> below_top(const char* raw, bool is_dir) {
    if (!raw) return fail("an entry has no name");
    auto parts = split_entry_path(raw);
    if (!parts) return fail(parts.error());
    if (parts->empty()) return std::optional<std::vector<std::string>>{};  // "./"
    if (!top_) top_ = (*parts)[0];
    if ((*parts)[0] != *top_) return fail("the package holds more than one top-level folder");
    if (parts->size() == 1) {
      if (!is_dir) return fail("the package's top level must be one folder");
      return std::optional<std::vector<std::string>>{};
    }
    parts->erase(parts->begin());
    return std::optional<std::vector<std::string>>{std::move(*parts)};
  }

  // Makes the entry's parent folders; every existing one must be a real folder, not a link.
  base::Status make_parents(const std::vector<std::string>& parts) {
    for (std::size_t i = 1; i < parts.size(); ++i) {
      fs::path p = join(dest_, parts, 0, i);
      auto info = fs_.lstat(p);
      if (!info) return fail(info.error().text());
      if (!info->exists) {
        if (auto s = fs_.mkdir(p, 0755); !s) return fail(s.error().text());
      } else if (info->type != base::FileType::directory) {
        return fail("path passes through a link or a file: " + p.lexically_relative(dest_).string());
      }
    }
    return {};
  }

  base::Status add_entry(struct archive* a, struct archive_entry* entry, SeamReader& reader) {
    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    const char* name = archive_entry_pathname(entry);
    if (!name) name = archive_entry_pathname_utf8(entry);  // a name the locale cannot show
    auto parts_r = below_top(name, type == AE_IFDIR && !hardlink);
    if (!parts_r) return base::err(parts_r.error());
    if (!parts_r->has_value()) return {};
    const auto& parts = **parts_r;
    const fs::path target = join(dest_, parts, 0, parts.size());
    const std::string rel = target.lexically_relative(dest_).string();
    const mode_t mode = archive_entry_perm(entry) & 0777;
    if (auto s = make_parents(parts); !s) return s;

    if (hardlink) {
      auto link_r = below_top(hardlink, false);
      if (!link_r) return base::err(link_r.error());
      if (!link_r->has_value()) return fail("a hard link names the top-level folder: " + rel);
      fs::path from = join(dest_, **link_r, 0, (*link_r)->size());
      if (!files_.count(from)) return fail("a hard link names no earlier file: " + rel);
      if (auto s = fs_.copy_file(from, target, mode); !s) return fail(s.error().text());
      files_.insert(target);
      return {};
    }
    switch (type) {
      case AE_IFDIR: {
        auto info = fs_.lstat(target);
        if (!info) return fail(info.error().text());
        if (!info->exists) {
          if (auto s = fs_.mkdir(target, 0755); !s) return fail(s.error().text());
        } else if (info->type != base::FileType::directory) {
          return fail("a folder entry clashes with another entry: " + rel);
        }
        // The owner keeps full rights on folders so that the next update can remove this one.
        dir_modes_.emplace_back(target, mode | 0700);
        return {};
      }
      case AE_IFREG: return write_file(a, entry, reader, target, rel, mode);
      case AE_IFLNK: {
        const char* to = archive_entry_symlink(entry);
        if (auto s = check_link({parts.begin(), parts.end() - 1}, to, rel); !s) return s;
        if (::symlink(to, target.c_str()) != 0) return fail("symlink " + rel + ": " + std::strerror(errno));
        links_.emplace(joined(parts), to);
        return {};
      }
      default: return fail("device files, fifos and sockets are not allowed: " + rel);
    }
  }

  // Where `target`, the text of a link in the folder `dir` (components below the
  // application folder), leads: resolved as the kernel would, through the links unpacked
  // so far. Folders, files and names not yet unpacked count as written: what does not
  // exist cannot be passed through, and a file cannot be entered. An absolute target is
  // outside; more links in a row than the kernel follows are a loop.
  enum class LinkEnd { inside, outside, loop };
  LinkEnd resolve_link(const std::vector<std::string>& dir, std::string_view target) const {
    if (target.empty() || target.front() == '/') return LinkEnd::outside;
    std::vector<std::string> at = dir;
    std::vector<std::string> pending = link_text_parts(target);
    std::reverse(pending.begin(), pending.end());  // the next component is at the back
    int hops = 0;
    while (!pending.empty()) {
      std::string part = std::move(pending.back());
      pending.pop_back();
      if (part == "..") {
        if (at.empty()) return LinkEnd::outside;
        at.pop_back();
        continue;
      }
      at.push_back(std::move(part));
      auto link = links_.find(joined(at));
      if (link == links_.end()) continue;
      if (++hops > MAX_LINK_HOPS) return LinkEnd::loop;
      if (link->second.empty() || link->second.front() == '/') return LinkEnd::outside;
      at.pop_back();  // a link's text is read from the folder that holds it
      auto more = link_text_parts(link->second);
      pending.insert(pending.end(), more.rbegin(), more.rend());
    }
    return LinkEnd::inside;
  }

  base::Status check_link(const std::vector<std::string>& dir, const char* target, const std::string& rel) const {
    switch (target ? resolve_link(dir, target) : LinkEnd::outside) {
      case LinkEnd::inside: return {};
      case LinkEnd::outside: return fail("a link leads outside the folder: " + rel);
      case LinkEnd::loop: return fail("links lead in a loop: " + rel);
    }
    return fail("a link leads outside the folder: " + rel);
  }

  base::Status write_file(struct archive* a, struct archive_entry* entry, SeamReader& reader, const fs::path& target,
                          const std::string& rel, mode_t mode) {
    if (archive_entry_size_is_set(entry)) {
      auto size = archive_entry_size(entry);
      if (size < 0 || static_cast<std::uint64_t>(size) > limits_.max_total_bytes - total_)
        return fail("the package is too large");
    }
    auto fd = fs_.open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) {
      if (fd.error().err_no == EEXIST) return fail("the package names a file twice: " + rel);
      return fail(fd.error().text());
    }
    base::Status status;
    char buf[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        status = fail(archive_text(a, reader));
        break;
      }
      total_ += static_cast<std::uint64_t>(n);
      if (total_ > limits_.max_total_bytes) {
        status = fail("the package is too large");
        break;
      }
      if (auto s = fs_.write_all(*fd, std::string_view(buf, static_cast<std::size_t>(n))); !s) {
        status = fail(s.error().text());
        break;
      }
    }
    if (status) {
      if (auto s = fs_.fchmod(*fd, mode); !s) status = fail(s.error().text());
    }
    if (status) {
      if (auto s = fs_.fsync(*fd); !s) status = fail(s.error().text());
    }
    auto closed = fs_.close(*fd);
    if (status && !closed) status = fail(closed.error().text());
    if (status) files_.insert(target);
    return status;
  }

  base::FileSystem& fs_;
  fs::path dest_;
  UnpackLimits limits_;
  std::optional<std::string> top_;
  std::uint64_t total_ = 0;
  std::set<fs::path> files_;
  std::map<std::string, std::string> links_;  // "a/b" below the folder -> the link's text
  std::vector<std::pair<fs::path, mode_t>> dir_modes_;
};

bool lacks_rights(const base::FsError& e) { return e.err_no == EACCES || e.err_no == EPERM || e.err_no == EROFS; }

std::string rights_text(const fs::path& parent) {
  return "the update cannot be installed: no permission to change " + parent.string() +
         "; install it as a user who may change that folder (an administrator)";
}

}  // namespace

base::Status unpack_package(base::FileSystem& fs, const fs::path& package, const fs::path& dest,
                            const UnpackLimits& limits) {
  return Unpacker(fs, dest, limits).run(package);
}

base::Status install_package(base::FileSystem& fs, const fs::path& package, const fs::path& app_dir,
                             const UnpackLimits& limits) {
  const fs::path dir = app_dir.lexically_normal();
  const fs::path parent = dir.parent_path();
  const std::string name = dir.filename().string();
  if (name.empty() || parent.empty()) return base::err("the update cannot be installed: no application folder");

  auto info = fs.lstat(dir);
  if (!info) return base::err("the update cannot be installed: " + info.error().text());
  if (!info->exists || info->type != base::FileType::directory)
    return base::err("the update cannot be installed: " + dir.string() + " is not a folder");

  // Folders of an earlier attempt that was cut off (a crash, a power loss) go first.
  if (auto entries = fs.list_dir(parent)) {
    for (const auto& e : *entries) {
      if (e.name.rfind("." + name + ".update-", 0) == 0 || e.name.rfind("." + name + ".previous-", 0) == 0)
        (void)fs.remove_all(parent / e.name);
    }
  }

  auto suffix = base::random_hex_id();
  if (!suffix) return base::err("the update cannot be installed: " + suffix.error());
  const fs::path staging = parent / ("." + name + ".update-" + suffix->substr(0, 12));
  const fs::path aside = parent / ("." + name + ".previous-" + suffix->substr(0, 12));

  if (auto s = fs.mkdir(staging, 0755); !s) {
    if (lacks_rights(s.error())) return base::err(rights_text(parent));
    return base::err("the update cannot be installed: " + s.error().text());
  }
  auto discard_staging = [&] { (void)fs.remove_all(staging); };

  if (auto s = unpack_package(fs, package, staging, limits); !s) {
    discard_staging();
    return s;
  }
  if (auto s = fs.rename(dir, aside); !s) {
    discard_staging();
    if (lacks_rights(s.error())) return base::err(rights_text(parent));
    return base::err("the update cannot be installed: " + s.error().text());
  }
  if (auto s = fs.rename(staging, dir); !s) {
    std::string why =
        lacks_rights(s.error()) ? rights_text(parent) : "the update cannot be installed: " + s.error().text();
    if (auto back = fs.rename(aside, dir); !back) {
      // Nothing else can be done from here: say exactly where the old folder is.
      return base::err(why + "; the previous application folder could not be put back and is at " + aside.string());
    }
    discard_staging();
    return base::err(why);
  }
  // The swap is done; what follows only tidies up.
  (void)fs.fsync_dir(parent);
  (void)fs.remove_all(aside);
  return {};
}

}  // namespace updater

// Single-instance activation over a Unix socket at a fixed name in a folder of the user's own.
//
// Each user has an instance of their own: the default folder is private to the user (their
// runtime folder, else a 0700 folder in /tmp checked for owner and mode before use). A folder
// given by the caller may be shared, so the path is still trusted only when it is a socket of
// our own user: a path owned by anyone else is never connected to nor removed, and a peer
// whose credentials name another user is refused on both sides.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "framework/app_core.h"
#include "framework/plugins.h"

namespace fw {

namespace {
using json = nlohmann::ordered_json;
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kIoTimeoutMs = 5000;

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Reads until "\n" or EOF, within the time limit of each wait.
bool read_line(int fd, std::string& out) {
  char buf[4096];
  while (out.size() <= kMaxMessage) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !out.empty();
    out.append(buf, static_cast<std::size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return true;
    }
  }
  return false;
}

bool write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

sockaddr_un address(const std::filesystem::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

std::vector<std::string> own_argv() {
  std::vector<std::string> out;
  FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (!f) return out;
  std::string cur;
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(c);
    }
  }
  std::fclose(f);
  return out;
}

// A folder only this user can reach: a directory (not a link to one) of this user, with no
// permission for anyone else. The reason otherwise.
base::Status private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::err(dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return base::err(dir.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return base::err(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0) return base::err(dir.string() + " is open to other users");
  return {};
}

std::string socket_stem(std::string_view identifier) {
  std::string name(identifier);
  for (auto& c : name)
    if (c == '.' || c == '-') c = '_';
  return name;
}

struct Shared {
  std::weak_ptr<detail::AppCore> core;
  std::shared_ptr<detail::WorkerHolds> holds;
  SecondInstanceHandler handler;
  std::mutex one_at_a_time;
};

// The listener and the task hold the application as worker holds: the main thread's last
// handle never leaves its teardown to them.
void hand_to_handler(const std::shared_ptr<Shared>& shared, std::vector<std::string> argv, std::string cwd) {
  detail::WorkerHold hold(shared->holds, shared->core);
  if (!hold) return;
  detail::core_of(hold.app()).tasks.spawn([shared, argv = std::move(argv), cwd = std::move(cwd)]() mutable {
    std::lock_guard lock(shared->one_at_a_time);
    detail::WorkerHold hold(shared->holds, shared->core);
    if (!hold || !shared->handler) return;
    shared->handler(hold.app(), std::move(argv), std::move(cwd));
  });
}

class SingleInstancePlugin final : public Plugin {
 public:
  SingleInstancePlugin(SecondInstanceHandler h, SingleInstanceOptions o) : options_(std::move(o)) {
    shared_ = std::make_shared<Shared>();
    shared_->handler = std::move(h);
  }
  ~SingleInstancePlugin() override { stop(); }
  std::string name() const override { return "single-instance"; }

  base::Status setup(App& app) override {
    auto& core = detail::core_of(app);
    shared_->core = core.weak_from_this();
    shared_->holds = core.holds;
    core.later_launch = [shared = shared_](std::vector<std::string> argv, std::string cwd) {
      hand_to_handler(shared, std::move(argv), std::move(cwd));
    };
    path_ = single_instance_socket_path(app.info().identifier, options_);
    if (path_.native().size() >= sizeof(sockaddr_un::sun_path))
      return base::err("the single-instance socket path is too long");
    if (!options_.socket_dir) {
      // Made when missing; one that was there already is used only when it is ours alone.
      const auto folder = path_.parent_path();
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "single-instance activation is off: cannot make %s: %s\n", folder.c_str(),
                     std::strerror(errno));
        return {};
      }
      if (auto ok = private_folder(folder); !ok) {
        std::fprintf(stderr, "single-instance activation is off: %s; it is left untouched\n", ok.error().c_str());
        return {};
      }
    }

    for (int attempt = 0; attempt < 2; ++attempt) {
      struct stat st {};
      if (::lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) {
          std::fprintf(stderr,
                       "single-instance activation is off: %s is not a socket of this user; it is left untouched\n",
                       path_.c_str());
          return {};
        }
        switch (hand_over(app)) {
          case HandOver::Done: app.exit_process(0); return base::err("handed over to the running instance");
          case HandOver::Refused: return {};
          case HandOver::Failed: return base::err("the running instance did not take the hand-over");
          case HandOver::Stale:
            ::unlink(path_.c_str());  // our own socket with nobody behind it
            break;
        }
      }
      switch (listen_on()) {
        case Bind::Ok:
          listener_ = std::thread([this] {
            detail::mark_framework_worker();
            accept_loop();
          });
          if (options_.when_held) options_.when_held(app);
          return {};
        case Bind::Taken: continue;  // another launch won the race: hand over to it
        case Bind::Failed:
          std::fprintf(stderr, "single-instance activation is off: cannot listen on %s: %s\n", path_.c_str(),
                       std::strerror(errno));
          return {};
      }
    }
    return {};
  }

 private:
  enum class HandOver { Done, Stale, Refused, Failed };
  enum class Bind { Ok, Taken, Failed };

  HandOver hand_over(App&) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return HandOver::Failed;
    auto a = address(path_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int e = errno;
      ::close(fd);
      return e == ECONNREFUSED || e == ENOENT ? HandOver::Stale : HandOver::Failed;
    }
    if (!peer_is_us(fd)) {
      ::close(fd);
      std::fprintf(stderr, "single-instance activation is off: the process behind %s belongs to another user\n",
                   path_.c_str());
      return HandOver::Refused;
    }
    char cwd[PATH_MAX];
    json msg{{"argv", own_argv()}, {"cwd", ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string()}};
    std::string ack;
    bool ok = write_all(fd, msg.dump(-1, ' ', false, json::error_handler_t::replace) + "\n") && read_line(fd, ack) &&
              ack == "ok";
    ::close(fd);
    return ok ? HandOver::Done : HandOver::Failed;
  }

  Bind listen_on() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Bind::Failed;
    auto a = address(path_);
    mode_t old = ::umask(0077);  // the socket is ours alone from the moment it exists
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int e = errno;
    ::umask(old);
    if (rc != 0) {
      ::close(fd);
      errno = e;
      return e == EADDRINUSE ? Bind::Taken : Bind::Failed;
    }
    (void)::chmod(path_.c_str(), 0600);  // umask is process-wide: set the mode explicitly too
    if (::listen(fd, 16) != 0) {
      ::close(fd);
      ::unlink(path_.c_str());
      return Bind::Failed;
    }
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
    listen_fd_ = fd;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    return Bind::Ok;
  }

  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    if (!peer_is_us(c)) {
      std::fprintf(stderr, "single-instance: refused a hand-over from a process of another user\n");
      return;
    }
    std::string line;
    if (!read_line(c, line)) return;
    // Read as every reader of outside input reads: by its length, nested at most 128 deep.
    auto parsed = base::json::parse(line);
    if (!parsed) return;
    json msg = std::move(*parsed);
    if (!msg.is_object() || !msg.contains("argv") || !msg["argv"].is_array()) return;
    std::vector<std::string> argv;
    for (auto& a : msg["argv"])
      if (a.is_string()) argv.push_back(a.get<std::string>());
    std::string cwd = msg.contains("cwd") && msg["cwd"].is_string() ? msg["cwd"].get<std::string>() : std::string();
    write_all(c, "ok\n");
    hand_to_handler(shared_, std::move(argv), std::move(cwd));
  }

  void stop() {
    if (wake_fd_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    }
    if (listener_.joinable()) {
      if (listener_.get_id() == std::this_thread::get_id())
        listener_.detach();
      else
        listener_.join();
    }
    if (listen_fd_ >= 0) {
      // Remove the path only while it is still the socket we made.
      struct stat st {};
      if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
  }

  SingleInstanceOptions options_;
  std::shared_ptr<Shared> shared_;
  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  ino_t inode_ = 0;
  std::thread listener_;
};
}  // namespace

std::filesystem::path single_instance_socket_path(std::string_view identifier, const SingleInstanceOptions& options) {
  const std::string name = socket_stem(identifier);
  const std::string file = name + "_si.sock";
  if (options.socket_dir) return *options.socket_dir / file;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/' && private_folder(runtime))
    return std::filesystem::path(runtime) / file;
  return std::filesystem::path("/tmp") / (name + "-" + std::to_string(::getuid())) / file;
}

std::unique_ptr<Plugin> single_instance(SecondInstanceHandler handler, SingleInstanceOptions options) {
  return std::make_unique<SingleInstancePlugin>(std::move(handler), std::move(options));
}

}  // namespace fw

#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qf::platform {
namespace {

constexpr char kRequest[] = "show\n";
constexpr char kAnswer[] = "ok\n";
constexpr int kIoTimeoutMs = 2000;

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// A directory we own, not a link, and closed to others.
bool private_directory(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// Reads up to `max` bytes until a line feed, within the timeout.
std::string read_line(int fd, std::size_t max) {
  std::string line;
  while (line.size() < max && (line.empty() || line.back() != '\n')) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) break;
    char buf[16];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, max - line.size()), 0);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line;
}

int connect_to(const std::filesystem::path& path) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<std::filesystem::path> instance_socket_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && private_directory(runtime))
    return std::filesystem::path(runtime) / "quillforge-local-agent.sock";
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                              ("quillforge-local-agent-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!private_directory(dir)) return std::nullopt;
  return dir / "agent.sock";
}

bool hand_off(const std::filesystem::path& path) {
  int fd = connect_to(path);
  if (fd < 0) return false;
  bool ok = ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest - 1) &&
            read_line(fd, 8) == kAnswer;
  ::close(fd);
  return ok;
}

struct InstanceListener::Impl {
  std::filesystem::path path;
  int listen_fd = -1;
  int stop_fd = -1;
  std::function<void()> on_show;
  std::thread thread;

  void serve_one(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid() &&
        read_line(fd, 8) == kRequest) {
      on_show();
      ::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) serve_one(fd);
      }
    }
  }

  ~Impl() {
    if (thread.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (listen_fd >= 0) {
      ::close(listen_fd);
      ::unlink(path.c_str());
    }
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

std::optional<InstanceListener> InstanceListener::listen(const std::filesystem::path& path,
                                                         std::function<void()> on_show) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->on_show = std::move(on_show);
  impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->listen_fd < 0 || impl->stop_fd < 0) return std::nullopt;
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A socket nobody answers on is what a crashed agent leaves behind: replace it.
    int probe = connect_to(path);
    if (probe >= 0) {
      ::close(probe);
      ::close(impl->listen_fd);
      impl->listen_fd = -1;
      return std::nullopt;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || ::unlink(path.c_str()) != 0 ||
        ::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(impl->listen_fd);
      impl->listen_fd = -1;
      return std::nullopt;
    }
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(impl->listen_fd, 8) != 0) return std::nullopt;
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return InstanceListener(std::move(impl));
}

InstanceListener::InstanceListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceListener::InstanceListener(InstanceListener&&) noexcept = default;
InstanceListener& InstanceListener::operator=(InstanceListener&&) noexcept = default;
InstanceListener::~InstanceListener() = default;

}  // namespace qf::platform

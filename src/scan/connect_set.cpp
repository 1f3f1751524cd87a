#include "scan/connect_set.hpp"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace qf::scan {
namespace {

// Closing with a zero linger time resets the connection instead of leaving it in TIME_WAIT.
void reset_on_close(int fd) {
  const linger abort_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
}

}  // namespace

ConnectSet::ConnectSet(const net::CancelWaker& waker) : waker_(waker), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = waker.fd();
  if (epoll_ && waker.fd() >= 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, waker.fd(), &wake);
}

ConnectSet::~ConnectSet() { abandon(); }

void ConnectSet::start(const IpAddress& address, std::uint16_t port, SteadyTime deadline, std::uint64_t tag) {
  const SteadyTime now = std::chrono::steady_clock::now();
  auto ended = [&](net::IoStatus status, int error) {
    ready_.push_back(Outcome{tag, status, error, now, std::chrono::steady_clock::now()});
  };
  if (!epoll_) return ended(net::IoStatus::failed, EMFILE);
  sockaddr_storage storage;
  const socklen_t length = net::to_sockaddr(address, port, storage);
  net::UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return ended(net::IoStatus::failed, errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
    reset_on_close(fd.get());
    return ended(net::IoStatus::done, 0);
  }
  if (errno != EINPROGRESS) return ended(net::IoStatus::failed, errno);
  epoll_event event{};
  event.events = EPOLLOUT;
  event.data.fd = fd.get();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &event) != 0) return ended(net::IoStatus::failed, errno);
  attempts_.push_back(Attempt{std::move(fd), tag, now, deadline});
}

void ConnectSet::finish(std::size_t index, net::IoStatus status, int error, SteadyTime now,
                        std::vector<Outcome>& out) {
  Attempt& attempt = attempts_[index];
  out.push_back(Outcome{attempt.tag, status, error, attempt.started, now});
  if (status == net::IoStatus::done) reset_on_close(attempt.fd.get());
  // Closing the socket also removes it from the epoll set.
  if (index + 1 != attempts_.size()) attempts_[index] = std::move(attempts_.back());
  attempts_.pop_back();
}

void ConnectSet::watch(int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0) watched_.push_back(fd);
}

bool ConnectSet::wait(std::vector<Outcome>& out, std::optional<SteadyTime> until) {
  if (!ready_.empty()) {
    out.insert(out.end(), ready_.begin(), ready_.end());
    ready_.clear();
    return true;
  }
  for (;;) {
    if (waker_.cancelled()) return false;
    if (attempts_.empty() && !until && watched_.empty()) return true;
    int timeout = -1;
    std::optional<SteadyTime> earliest = until;
    for (const auto& a : attempts_)
      if (!earliest || a.deadline < *earliest) earliest = a.deadline;
    if (earliest) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }
    epoll_event events[64];
    const int n = ::epoll_wait(epoll_.get(), events, 64, timeout);
    const SteadyTime now = std::chrono::steady_clock::now();
    const std::size_t before = out.size();
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == waker_.fd()) continue;
      if (std::find(watched_.begin(), watched_.end(), fd) != watched_.end()) {
        woken = true;
        continue;
      }
      auto it = std::find_if(attempts_.begin(), attempts_.end(), [fd](const Attempt& a) { return a.fd.get() == fd; });
      if (it == attempts_.end()) continue;
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      finish(static_cast<std::size_t>(it - attempts_.begin()), error ? net::IoStatus::failed : net::IoStatus::done,
             error, now, out);
    }
    for (std::size_t i = attempts_.size(); i-- > 0;)
      if (attempts_[i].deadline <= now) finish(i, net::IoStatus::deadline, 0, now, out);
    if (out.size() > before || woken || (until && now >= *until)) return true;
  }
}

void ConnectSet::abandon() {
  attempts_.clear();
  ready_.clear();
}

}  // namespace qf::scan

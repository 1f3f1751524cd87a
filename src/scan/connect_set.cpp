#include "scan/connect_set.hpp"

#include <algorithm>
#include <cerrno>

namespace qf::scan {

ConnectSet::ConnectSet(const net::CancelWaker& waker) : waker_(waker) {}

ConnectSet::~ConnectSet() { abandon(); }

void ConnectSet::start(const IpAddress& address, std::uint16_t port, SteadyTime deadline, std::uint64_t tag) {
  const SteadyTime now = std::chrono::steady_clock::now();
  auto ended = [&](net::IoStatus status, int error) {
    ready_.push_back(Outcome{tag, status, error, now, std::chrono::steady_clock::now()});
  };
  if (!waker_.valid()) return ended(net::IoStatus::failed, EMFILE);
  net::UniqueFd fd;
  const net::IoResult started = net::start_connect(address, port, fd);
  if (started.status == net::IoStatus::failed) return ended(net::IoStatus::failed, started.error);
  if (started.status == net::IoStatus::done) {
    net::reset_on_close(fd.get());
    return ended(net::IoStatus::done, 0);
  }
  attempts_.push_back(Attempt{std::move(fd), tag, now, deadline});
}

void ConnectSet::finish(std::size_t index, net::IoStatus status, int error, SteadyTime now,
                        std::vector<Outcome>& out) {
  Attempt& attempt = attempts_[index];
  out.push_back(Outcome{attempt.tag, status, error, attempt.started, now});
  if (status == net::IoStatus::done) net::reset_on_close(attempt.fd.get());
  if (index + 1 != attempts_.size()) attempts_[index] = std::move(attempts_.back());
  attempts_.pop_back();
}

void ConnectSet::watch(net::NativeSocket fd) { watched_.push_back(fd); }

bool ConnectSet::wait(std::vector<Outcome>& out, std::optional<SteadyTime> until) {
  if (!ready_.empty()) {
    out.insert(out.end(), ready_.begin(), ready_.end());
    ready_.clear();
    return true;
  }
  for (;;) {
    if (waker_.cancelled()) return false;
    if (attempts_.empty() && !until && watched_.empty()) return true;
    std::chrono::milliseconds timeout{-1};
    std::optional<SteadyTime> earliest = until;
    for (const auto& a : attempts_)
      if (!earliest || a.deadline < *earliest) earliest = a.deadline;
    if (earliest) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - std::chrono::steady_clock::now());
      timeout = std::chrono::milliseconds(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }
    // The set: the waker, the watched sockets, then the attempts in their order.
    items_.clear();
    items_.push_back({waker_.fd(), net::Ready::read});
    for (auto fd : watched_) items_.push_back({fd, net::Ready::read});
    for (const auto& a : attempts_) items_.push_back({a.fd.get(), net::Ready::write});
    const bool waited = net::wait_any(items_, timeout);
    const SteadyTime now = std::chrono::steady_clock::now();
    const std::size_t before = out.size();
    bool woken = false;
    const std::size_t first_attempt = 1 + watched_.size();
    for (std::size_t i = 1; waited && i < first_attempt; ++i) woken = woken || items_[i].ready;
    // Backwards, so that finishing one (which moves the last attempt into its place) leaves the
    // attempts still to visit where the set saw them.
    for (std::size_t i = items_.size(); waited && i-- > first_attempt;) {
      if (!items_[i].ready) continue;
      const int error = net::connect_error(items_[i].socket);
      finish(i - first_attempt, error ? net::IoStatus::failed : net::IoStatus::done, error, now, out);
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

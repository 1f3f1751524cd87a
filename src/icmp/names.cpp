#include "icmp/names.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/reverse_name.hpp"
#include "platform/thread.hpp"

namespace qf::icmp {
namespace {

bool same_address(const IpAddress& a, const IpAddress& b) { return a.v6 == b.v6 && a.bytes == b.bytes; }

bool same_client(const std::weak_ptr<NameClient>& a, const std::weak_ptr<NameClient>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

const std::optional<std::string>* HopNames::known(const IpAddress& address) const {
  auto it = std::find_if(known_.begin(), known_.end(), [&](const auto& k) { return same_address(k.first, address); });
  return it == known_.end() ? nullptr : &it->second;
}

bool HopNames::ask(std::size_t hop, const IpAddress& address) {
  if (stopped_) return false;
  std::erase_if(waiting_, [&](const NameJob& job) { return job.hop == hop; });
  waiting_.push_back({hop, address});
  return running_.size() < kLookupsPerTrace;
}

std::optional<NameJob> HopNames::next() {
  while (!stopped_ && running_.size() < kLookupsPerTrace && !waiting_.empty()) {
    NameJob job = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    if (std::any_of(running_.begin(), running_.end(), [&](const IpAddress& a) { return same_address(a, job.address); }))
      continue;
    running_.push_back(job.address);
    return job;
  }
  return std::nullopt;
}

void HopNames::done(const IpAddress& address, std::optional<std::string> name) {
  const auto is_address = [&](const IpAddress& a) { return same_address(a, address); };
  if (auto running = std::find_if(running_.begin(), running_.end(), is_address); running != running_.end())
    running_.erase(running);
  std::erase_if(waiting_, [&](const NameJob& job) { return same_address(job.address, address); });
  if (known(address)) return;
  if (known_.size() >= kKnownNames) known_.pop_front();
  known_.emplace_back(address, std::move(name));
}

void HopNames::stop() {
  stopped_ = true;
  waiting_.clear();
}

void NameLookups::queue_locked(const std::weak_ptr<NameClient>& client) {
  if (std::none_of(ready_.begin(), ready_.end(), [&](const auto& c) { return same_client(c, client); }))
    ready_.push_back(client);
}

void NameLookups::wake(const std::weak_ptr<NameClient>& client) {
  {
    std::lock_guard lock(mu_);
    queue_locked(client);
    if (threads_ >= max_threads_) return;  // a running thread takes it when its lookup ends
    ++threads_;
  }
  if (!platform::start_thread("icmp-dns", 0, true, [this] { work(); })) {
    std::lock_guard lock(mu_);
    --threads_;  // the lookup waits for the next wake or a running thread
  }
}

std::size_t NameLookups::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void NameLookups::work() {
  for (;;) {
    std::weak_ptr<NameClient> from;
    NameJob job;
    {
      std::lock_guard lock(mu_);
      std::optional<NameJob> next;
      while (!next && !ready_.empty()) {
        from = ready_.front();
        ready_.pop_front();
        if (auto client = from.lock()) next = client->next_lookup();
      }
      if (!next) {
        --threads_;
        return;
      }
      ready_.push_back(from);  // it may have more; its next turn comes after the others'
      job = std::move(*next);
    }
    auto name = lookup_(job.address);
    if (auto client = from.lock()) {
      client->lookup_done(job, std::move(name));
      std::lock_guard lock(mu_);
      queue_locked(from);  // one of its waiting lookups may start now
    }
  }
}

NameLookups& NameLookups::shared() {
  static auto* lookups = new NameLookups(kLookupThreads, platform::reverse_name);
  return *lookups;
}

}  // namespace qf::icmp

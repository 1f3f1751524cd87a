// Reverse names of the addresses a trace's hops answer from.
//
// A hop that answers from a new address each time, with a resolver that never answers, would
// otherwise cost one blocked lookup (a thread and a socket) per probe. So the lookups are
// bounded: each trace keeps the names it has learnt (kKnownNames, the oldest make room), runs at
// most kLookupsPerTrace lookups at once and keeps at most one more waiting per hop (a newer
// address of the hop replaces the waiting one); all traces together run at most
// kLookupThreads lookups, on as many "icmp-dns" threads, which end as soon as nothing waits.
// A lookup never holds its trace: a trace stops and goes away without waiting for its lookups,
// whose answers are then dropped.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ip_address.hpp"

namespace qf::icmp {

inline constexpr std::size_t kLookupsPerTrace = 2;
inline constexpr std::size_t kLookupThreads = 8;
inline constexpr std::size_t kKnownNames = 128;

struct NameJob {
  std::size_t hop = 0;  // index of the hop that asked
  IpAddress address;
};

// The lookups of one trace: what is known, what runs and what waits. Plain bookkeeping, kept
// under the trace's lock.
class HopNames {
 public:
  // The answer already learnt for `address` (an empty name when it has none); nullptr when none is.
  const std::optional<std::string>* known(const IpAddress& address) const;
  // Hop `hop` took `address`, whose name is not known: its lookup waits, in place of one still
  // waiting for the hop. True when a lookup of this trace may start now.
  bool ask(std::size_t hop, const IpAddress& address);
  // The next lookup to run, marked running; none while kLookupsPerTrace run, none waits or the
  // trace has stopped. A waiting address that is already being looked up is dropped: its answer
  // serves every hop that holds it.
  std::optional<NameJob> next();
  // A lookup ended: its answer is learnt, and lookups of the same address still waiting are dropped.
  void done(const IpAddress& address, std::optional<std::string> name);
  // The trace has ended: nothing more starts.
  void stop();

  std::size_t waiting() const { return waiting_.size(); }
  std::size_t running() const { return running_.size(); }

 private:
  std::vector<NameJob> waiting_;   // at most one per hop, oldest first
  std::vector<IpAddress> running_;
  std::deque<std::pair<IpAddress, std::optional<std::string>>> known_;  // oldest first
  bool stopped_ = false;
};

// What has lookups to run: a trace.
class NameClient {
 public:
  virtual ~NameClient() = default;
  // The next lookup to run (HopNames::next under the client's lock).
  virtual std::optional<NameJob> next_lookup() = 0;
  // The answer of a lookup that `next_lookup` gave.
  virtual void lookup_done(const NameJob& job, std::optional<std::string> name) = 0;
};

// Runs the lookups of its clients on at most `max_threads` threads, the clients taking turns.
class NameLookups {
 public:
  using Lookup = std::function<std::optional<std::string>(const IpAddress&)>;

  NameLookups(std::size_t max_threads, Lookup lookup) : max_threads_(max_threads), lookup_(std::move(lookup)) {}

  // `client` may have a lookup to run; it is held only weakly.
  void wake(const std::weak_ptr<NameClient>& client);

  // Threads running lookups now.
  std::size_t threads() const;

  // The runner of every trace: kLookupThreads threads of the system resolver. Never destroyed,
  // so a thread still waiting for the resolver at exit finds it.
  static NameLookups& shared();

 private:
  void queue_locked(const std::weak_ptr<NameClient>& client);
  void work();

  const std::size_t max_threads_;
  const Lookup lookup_;
  mutable std::mutex mu_;
  std::deque<std::weak_ptr<NameClient>> ready_;  // clients that may have a lookup to run
  std::size_t threads_ = 0;
};

}  // namespace qf::icmp

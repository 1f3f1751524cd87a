// A continuous trace: one thread per hop sends an echo request with that hop's time-to-live
// once per interval until the trace is cancelled or the hop lies beyond the path, and the
// statistics are read as snapshots.
//
// Threads: a coordinator thread ("icmp-trace") starts the hop threads ("icmp-hop-N", 256 KiB
// stacks), waits for them, then cancels the trace and marks it idle. Each hop thread owns its
// ICMP socket. Reverse names are looked up by the bounded lookups of icmp/names.hpp so a slow
// resolver never delays a probe; a name arriving for an address the hop no longer holds is
// dropped. Every coordinator and hop thread holds a reference to the trace, so the trace outlives
// them; the lookups hold none.
//
// Stopping: a cancelled token ends a probe's wait at once and every sleep between probes is cut
// into slices of at most 50 ms, so all hop threads end within 50 ms plus one probe timeout of a
// cancel (in practice within a few milliseconds).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/encoding.hpp"
#include "core/ip_address.hpp"
#include "core/json.hpp"
#include "icmp/names.hpp"
#include "icmp/request.hpp"
#include "icmp/stats.hpp"
#include "state/state.hpp"

namespace qf::icmp {

struct TraceConfig {
  Uuid id{};
  IpAddress target;
  std::string target_input;
  std::optional<Source> source;
  bool resolve_names = false;
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds timeout{1000};
  std::size_t payload_bytes = 0;
  std::uint32_t max_hops = 30;
};

class TraceSession final : public TraceEntry,
                           public NameClient,
                           public std::enable_shared_from_this<TraceSession> {
 public:
  enum class State { tracing, stopping, idle };

  TraceSession(TraceConfig config, CancelToken cancel);

  // Idle: every hop thread has ended.
  bool finished() const override;
  // Stops the trace (its session ended).
  void release() override;
  const CancelToken& cancel_token() const { return cancel_; }

  // Starts the coordinator thread; false when it cannot be created (nothing runs then).
  bool start();
  // The cancel route's mark: tracing becomes stopping.
  void mark_stopping();
  State state() const;

  // {id, state, target, targetInput, sourceAddress, sourceInterface, hops: [...]}
  OrderedJson snapshot() const;

 private:
  void coordinate();
  void run_hop(std::uint32_t hop_number);
  std::optional<NameJob> next_lookup() override;
  void lookup_done(const NameJob& job, std::optional<std::string> name) override;

  const TraceConfig config_;
  const CancelToken cancel_;
  mutable std::mutex mu_;  // guards everything below
  State state_ = State::tracing;
  std::uint32_t path_length_;
  std::vector<HopStats> hops_;
  HopNames names_;
};

// Waits until every trace thread of the process has ended or `timeout` passed; true when none
// is left. For an orderly exit after every trace was cancelled.
bool wait_for_trace_threads(std::chrono::milliseconds timeout);

}  // namespace qf::icmp

// Path MTU search: echo requests with don't-fragment set, a bounded halving search between the
// smallest and the largest probe of the family, at most 16 probes in all.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "icmp/request.hpp"

namespace qf::icmp {

inline constexpr int kMtuProbeBudget = 16;

// How one MTU probe of a payload size ended.
enum class Fit { fits, too_big, no_answer, cancelled };

struct MtuOutcome {
  enum class Status { found, inconclusive, below_minimum } status = Status::inconclusive;
  std::optional<std::uint32_t> mtu;            // found: payload + header overhead
  std::optional<std::uint32_t> payload_bytes;  // found: largest payload that passed
  bool at_ceiling = false;                     // the largest probe passed (1500)
  std::optional<std::uint32_t> minimum_mtu;    // below_minimum: 68 or 1280
};

// The search itself over a probe function (payload size → fit); "cancelled" when a probe was
// cancelled or `cancel` is raised at the end.
Result<MtuOutcome> search_mtu(bool v6, const std::function<Fit(std::uint32_t payload)>& probe,
                              const CancelToken& cancel);

struct MtuSearchResult {
  IpAddress target;
  std::string target_input;
  std::optional<Source> source;
  MtuOutcome outcome;
};

// The search over the network on one ICMP socket (time-to-live 64, `timeout` per probe).
// Blocks; "icmp_unavailable" when no socket opens, "source_unavailable" for a source of the
// other family or one that cannot be bound.
Result<MtuOutcome> run_mtu_search(const IpAddress& target, const std::optional<Source>& source,
                                  std::chrono::milliseconds timeout, const CancelToken& cancel);

// {target, targetInput, status, mtu, payloadBytes, atCeiling, minimumMtu, sourceAddress,
// sourceInterface}
OrderedJson to_json(const MtuSearchResult& result);

}  // namespace qf::icmp

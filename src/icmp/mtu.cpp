#include "icmp/mtu.hpp"

#include "icmp/stats.hpp"
#include "platform/icmp_probe.hpp"

namespace qf::icmp {
namespace {

struct Family {
  std::uint32_t overhead, largest, smallest, minimum_mtu;
};
constexpr Family kV4{28, 1472, 40, 68};
constexpr Family kV6{48, 1452, 1232, 1280};

}  // namespace

Result<MtuOutcome> search_mtu(bool v6, const std::function<Fit(std::uint32_t payload)>& probe,
                              const CancelToken& cancel) {
  const Family& family = v6 ? kV6 : kV4;
  int sent = 0;
  // One probe, repeated once at the same size when unanswered (unless `last_allowed` says the
  // budget is spent).
  const auto run = [&](std::uint32_t payload, bool repeat_within_budget) {
    Fit fit = probe(payload);
    ++sent;
    if (fit == Fit::no_answer && (!repeat_within_budget || sent < kMtuProbeBudget)) {
      fit = probe(payload);
      ++sent;
    }
    return fit;
  };
  const auto finish = [&](MtuOutcome outcome) -> Result<MtuOutcome> {
    if (cancel.cancelled()) return fail(ErrorCode::cancelled);
    return outcome;
  };
  using Status = MtuOutcome::Status;
  const MtuOutcome inconclusive{Status::inconclusive};
  const MtuOutcome below{Status::below_minimum, std::nullopt, std::nullopt, false, family.minimum_mtu};

  if (cancel.cancelled()) return fail(ErrorCode::cancelled);
  const Fit largest = run(family.largest, false);
  if (largest == Fit::cancelled) return fail(ErrorCode::cancelled);
  if (largest == Fit::fits)
    return finish({Status::found, family.largest + family.overhead, family.largest, true, std::nullopt});
  const Fit smallest = run(family.smallest, false);
  if (smallest == Fit::cancelled) return fail(ErrorCode::cancelled);
  if (smallest == Fit::too_big) return finish(below);
  if (largest == Fit::no_answer || smallest == Fit::no_answer) return finish(inconclusive);

  // Halving between a size that fits (lo) and one that is too big (hi).
  std::uint32_t lo = family.smallest, hi = family.largest, span = family.largest - family.smallest;
  while (span >= 2 && sent < kMtuProbeBudget) {
    const std::uint32_t mid = lo + span / 2;
    const Fit fit = run(mid, true);
    if (fit == Fit::cancelled) return fail(ErrorCode::cancelled);
    if (fit == Fit::no_answer) return finish(inconclusive);
    (fit == Fit::fits ? lo : hi) = mid;
    span = hi - lo;
  }
  if (hi - lo != 1) return finish(inconclusive);
  return finish({Status::found, lo + family.overhead, lo, false, std::nullopt});
}

Result<MtuOutcome> run_mtu_search(const IpAddress& target, const std::optional<Source>& source,
                                  std::chrono::milliseconds timeout, const CancelToken& cancel) {
  if (cancel.cancelled()) return fail(ErrorCode::cancelled);
  if (source && source->address.v6 != target.v6) return fail(ErrorCode::source_unavailable);
  auto socket = platform::IcmpSocket::open(target.v6, source ? std::optional(source->address) : std::nullopt);
  if (!socket) return std::unexpected(socket.error());
  return search_mtu(
      target.v6,
      [&](std::uint32_t payload) {
        const auto result = socket->probe({target, payload, 64, true, timeout}, cancel);
        if (!result) return Fit::cancelled;
        if (result->status == platform::IcmpStatus::echo_reply) return Fit::fits;
        if (result->status == platform::IcmpStatus::packet_too_big) return Fit::too_big;
        return Fit::no_answer;
      },
      cancel);
}

OrderedJson to_json(const MtuSearchResult& result) {
  static constexpr const char* kStatus[] = {"found", "inconclusive", "below_minimum"};
  OrderedJson body;
  body["target"] = result.target.to_string();
  body["targetInput"] = result.target_input;
  body["status"] = kStatus[static_cast<int>(result.outcome.status)];
  body["mtu"] = json_or_null(result.outcome.mtu);
  body["payloadBytes"] = json_or_null(result.outcome.payload_bytes);
  body["atCeiling"] = result.outcome.at_ceiling;
  body["minimumMtu"] = json_or_null(result.outcome.minimum_mtu);
  body["sourceAddress"] = result.source ? OrderedJson(result.source->address.to_string()) : OrderedJson(nullptr);
  body["sourceInterface"] = result.source ? OrderedJson(result.source->interface) : OrderedJson(nullptr);
  return body;
}

}  // namespace qf::icmp

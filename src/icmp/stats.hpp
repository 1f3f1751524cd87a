// Per-hop statistics of a trace: how one probe result updates a hop, how long the path is, and
// how a hop is shown. Pure functions over plain records; the trace keeps them under its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/ip_address.hpp"
#include "core/json.hpp"

namespace qf::icmp {

// The value, or JSON null when absent.
template <class T>
OrderedJson json_or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

struct HopStats {
  std::optional<IpAddress> address;  // replying address of the latest reply that carried one
  std::optional<std::string> name;   // reverse name of `address`
  std::uint32_t sent = 0;            // probes completed (reply, error or timeout); saturating
  std::uint32_t received = 0;        // echo replies and time-exceeded answers; saturating
  std::optional<std::uint32_t> last, best, worst;  // round trips of answered probes, ms
  std::uint64_t rtt_sum = 0;         // saturating
  double mean = 0;                   // Welford running mean
  double m2 = 0;                     // Welford running sum of squared deviations
  double jitter = 0;                 // running mean of absolute successive differences
  bool reached = false;              // this hop is the destination
  std::optional<std::uint8_t> status;  // status index of the latest completed probe
};

// Applies one completed probe: `status` is the status index (0 echo reply, 1 time exceeded count
// as answered), `rtt_ms` its round trip. Returns true when the hop took a new address and a
// reverse lookup of it should start (only when `resolve_names`).
bool apply_probe(HopStats& hop, const std::optional<IpAddress>& address, std::uint8_t status, std::uint32_t rtt_ms,
                 const IpAddress& target, bool resolve_names);

// The number of hops that keep probing: the first reached hop; else, when no hop is reached and
// there are several hops, the first hop of the trailing run of hops that answered from one and
// the same (specified) address; else all of them.
std::uint32_t path_length(std::span<const HopStats> hops);

// 100 minus the whole percentage answered (2 of 3 answered is 34); 0 when nothing was sent.
std::uint32_t loss_percent(std::uint32_t sent, std::uint32_t received);

// Sample standard deviation and jitter as shown: rounded half away from zero to one decimal;
// none below two answers or for a value that is not finite.
std::optional<double> shown_stdev(const HopStats& hop);
std::optional<double> shown_jitter(const HopStats& hop);

// One hop row: hop, address, name, sent, received, lossPercent, lastMs, bestMs, avgMs, worstMs,
// stdevMs, jitterMs, status.
OrderedJson hop_row(std::uint32_t hop_number, const HopStats& hop);

// How many rows a snapshot shows: hops 1..min(path length, hop count), without the trailing
// hops that have not completed a probe.
std::size_t shown_rows(std::span<const HopStats> hops, std::uint32_t path_length);

}  // namespace qf::icmp

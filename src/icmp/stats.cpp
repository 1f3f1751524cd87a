#include "icmp/stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/icmp_probe.hpp"

namespace qf::icmp {
namespace {

template <class T>
void saturating_add(T& counter, T amount) {
  counter = counter > std::numeric_limits<T>::max() - amount ? std::numeric_limits<T>::max() : counter + amount;
}

bool same_address(const IpAddress& a, const IpAddress& b) { return a.v6 == b.v6 && a.bytes == b.bytes; }

bool unspecified(const IpAddress& a) {
  const std::size_t n = a.v6 ? 16 : 4;
  return std::all_of(a.bytes.begin(), a.bytes.begin() + n, [](std::uint8_t b) { return b == 0; });
}

std::optional<double> one_decimal(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return std::round(value * 10.0) / 10.0;  // std::round rounds halves away from zero
}

}  // namespace

bool apply_probe(HopStats& hop, const std::optional<IpAddress>& address, std::uint8_t status, std::uint32_t rtt_ms,
                 const IpAddress& target, bool resolve_names) {
  saturating_add<std::uint32_t>(hop.sent, 1);
  hop.status = status;
  bool lookup = false;
  if (address && !(hop.address && same_address(*hop.address, *address))) {
    hop.address = *address;
    hop.name.reset();
    lookup = resolve_names;
  }
  if (status == static_cast<std::uint8_t>(platform::IcmpStatus::echo_reply) ||
      status == static_cast<std::uint8_t>(platform::IcmpStatus::ttl_expired)) {
    saturating_add<std::uint32_t>(hop.received, 1);
    saturating_add<std::uint64_t>(hop.rtt_sum, rtt_ms);
    const double r = rtt_ms;
    const double n = hop.received;
    if (hop.received == 1) {
      hop.mean = r;
      hop.m2 = 0;
      hop.jitter = 0;
    } else {
      const double previous = hop.last.value_or(rtt_ms);
      hop.jitter += (std::abs(r - previous) - hop.jitter) / n;
      const double mean = hop.mean + (r - hop.mean) / n;
      hop.m2 += (r - mean) * (r - hop.mean);
      hop.mean = mean;
    }
    hop.last = rtt_ms;
    hop.best = std::min(hop.best.value_or(rtt_ms), rtt_ms);
    hop.worst = std::max(hop.worst.value_or(rtt_ms), rtt_ms);
  }
  if (status == static_cast<std::uint8_t>(platform::IcmpStatus::echo_reply) ||
      (hop.address && same_address(*hop.address, target)))
    hop.reached = true;
  return lookup;
}

std::uint32_t path_length(std::span<const HopStats> hops) {
  for (std::size_t i = 0; i < hops.size(); ++i)
    if (hops[i].reached) return static_cast<std::uint32_t>(i + 1);
  if (hops.size() <= 1) return static_cast<std::uint32_t>(hops.size());
  std::size_t i = hops.size() - 1;
  while (i > 0) {
    const HopStats& here = hops[i];
    const HopStats& before = hops[i - 1];
    if (here.sent == 0 || before.sent == 0 || !here.address || !before.address) break;
    if (!same_address(*here.address, *before.address) || unspecified(*here.address)) break;
    --i;
  }
  return static_cast<std::uint32_t>(i + 1);
}

std::uint32_t loss_percent(std::uint32_t sent, std::uint32_t received) {
  if (sent == 0) return 0;
  return 100 - static_cast<std::uint32_t>(std::uint64_t{100} * received / sent);
}

std::optional<double> shown_stdev(const HopStats& hop) {
  if (hop.received < 2) return std::nullopt;
  const double variance = hop.m2 / (hop.received - 1.0);
  if (!std::isfinite(variance) || variance < 0) return std::nullopt;
  return one_decimal(std::sqrt(variance));
}

std::optional<double> shown_jitter(const HopStats& hop) {
  if (hop.received < 2) return std::nullopt;
  return one_decimal(hop.jitter);
}

OrderedJson hop_row(std::uint32_t hop_number, const HopStats& hop) {
  OrderedJson row;
  row["hop"] = hop_number;
  row["address"] = hop.address ? OrderedJson(hop.address->to_string()) : OrderedJson(nullptr);
  row["name"] = json_or_null(hop.name);
  row["sent"] = hop.sent;
  row["received"] = hop.received;
  row["lossPercent"] = loss_percent(hop.sent, hop.received);
  row["lastMs"] = json_or_null(hop.last);
  row["bestMs"] = json_or_null(hop.best);
  row["avgMs"] = hop.received ? OrderedJson(hop.rtt_sum / hop.received) : OrderedJson(nullptr);
  row["worstMs"] = json_or_null(hop.worst);
  row["stdevMs"] = json_or_null(shown_stdev(hop));
  row["jitterMs"] = json_or_null(shown_jitter(hop));
  row["status"] = hop.status ? OrderedJson(platform::icmp_status_name(static_cast<platform::IcmpStatus>(*hop.status)))
                             : OrderedJson(nullptr);
  return row;
}

std::size_t shown_rows(std::span<const HopStats> hops, std::uint32_t path_length) {
  std::size_t rows = std::min<std::size_t>(path_length, hops.size());
  while (rows > 0 && hops[rows - 1].sent == 0) --rows;
  return rows;
}

}  // namespace qf::icmp

// The capabilities a pairing grants, in their canonical order.
#pragma once

#include <array>
#include <bitset>
#include <optional>
#include <string_view>

namespace qf {

enum class Capability {
  http_request,
  icmp_trace,
  dns_lookup,
  tcp_connect,
  tls_inspect,
  whois_lookup,
  asn_lookup,
  vault_data,
  vault_secrets,
  sse_stream,
  websocket_connect,
  port_scan,
  network_scan,
};

inline constexpr std::size_t kCapabilityCount = 13;

inline constexpr std::array<std::string_view, kCapabilityCount> kCapabilityNames = {
    "http.request", "icmp.trace",    "dns.lookup", "tcp.connect",       "tls.inspect", "whois.lookup", "asn.lookup",
    "vault.data",   "vault.secrets", "sse.stream", "websocket.connect", "port.scan",   "network.scan",
};

inline std::optional<Capability> capability_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kCapabilityCount; ++i)
    if (kCapabilityNames[i] == name) return static_cast<Capability>(i);
  return std::nullopt;
}

inline std::string_view capability_name(Capability c) { return kCapabilityNames[static_cast<std::size_t>(c)]; }

// One flag per capability, indexed by Capability.
using CapabilitySet = std::bitset<kCapabilityCount>;

inline bool has(const CapabilitySet& set, Capability c) { return set.test(static_cast<std::size_t>(c)); }

}  // namespace qf

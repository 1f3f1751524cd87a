// The target policy: which destination addresses a capability may contact on a page's behalf.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "core/ip_address.hpp"

namespace qf::policy {

// Classifies one destination just before anything is sent to it. `port` is the destination port
// (0 when the operation has none, as for ICMP), `agent_port` the agent's own loopback port and
// `allow_private` the current private-network switch. Returns an empty Result when the address may be
// contacted, "target_denied" when it never may (reserved, link-local, metadata, multicast, the agent
// itself) and "private_network_denied" when only the private-network switch would allow it.
// IPv6 forms that embed an IPv4 address (mapped, compatible, NAT64, 6to4, ISATAP) are judged by the
// IPv4 rules for the embedded address. Pure: no I/O, never blocks.
qf::Result<void> classify_target(const qf::IpAddress& address, std::uint16_t port, std::uint16_t agent_port,
                                 bool allow_private);

}  // namespace qf::policy

// The local interfaces and their unicast addresses: interfaces that are up, with their unicast
// addresses that are usable (not tentative, not failed duplicate detection; deprecated ones stay).
// Multicast, unspecified and the IPv4 limited broadcast are skipped. The name is the system's
// interface name ("eth0", "lo", ...).
//
// The list is sorted by name (byte-wise), then family (IPv4 first), then address (numerically),
// and an entry repeating the name and address of the one before it is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/ip_address.hpp"

namespace qf::platform {

struct InterfaceAddress {
  std::string name;             // kernel interface name
  std::uint32_t index = 0;      // kernel interface index
  IpAddress address;            // without scope id (address.scope_id is 0)
  std::uint32_t scope_id = 0;   // IPv6 link-local (fe80::/10): the interface index; else 0
  std::uint8_t prefix_length = 0;

  // The address with its scope id, ready to bind or to send from.
  IpAddress scoped() const {
    IpAddress a = address;
    a.scope_id = scope_id;
    return a;
  }
};

// Reads the list (blocking, a few milliseconds; run it on the blocking pool). Fails with
// "icmp_unavailable" when the kernel cannot be asked.
Result<std::vector<InterfaceAddress>> list_interfaces();

// Orders two entries by name, family, then address; the listing's sort order.
bool interface_order(const InterfaceAddress& a, const InterfaceAddress& b);

// Whether a unicast address belongs in the list: not multicast, not unspecified, not the IPv4
// limited broadcast.
bool listable_address(const IpAddress& address);

// Sorts into the listing's order and drops each entry repeating the name and address of the one
// before it.
void order_interface_list(std::vector<InterfaceAddress>& list);

}  // namespace qf::platform

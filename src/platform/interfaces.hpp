// The local interfaces and their unicast addresses, read from the kernel over rtnetlink
// (RTM_GETLINK and RTM_GETADDR dumps; works without privileges).
//
// Kept: interfaces whose operational state is up (or unknown, which the kernel uses for
// interfaces such as `lo` that are usable but report no carrier state) and whose IFF_UP flag is
// set; of their addresses, the unicast ones that are neither tentative (duplicate detection
// still running) nor failed duplicate detection (deprecated ones stay). IPv4 uses IFA_LOCAL,
// IPv6 IFA_ADDRESS; multicast, unspecified and the IPv4 limited broadcast are skipped. The name
// is the kernel name ("eth0", "lo", ...).
//
// The list is sorted by name (byte-wise), then family (IPv4 first), then address (numerically),
// and an entry repeating the name and address of the one before it is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

// The pure part of the listing, for tests and for the netlink reader: one link as the kernel
// reports it and one address record.
struct LinkRecord {
  std::uint32_t index = 0;
  std::string name;
  bool up = false;  // IFF_UP and operational state up or unknown
};
struct AddressRecord {
  std::uint32_t index = 0;
  IpAddress address;
  std::uint8_t prefix_length = 0;
  std::uint32_t flags = 0;  // IFA_F_* (the full 32-bit IFA_FLAGS when present)
};

// Filters, names, sorts and deduplicates as described above.
std::vector<InterfaceAddress> build_interface_list(std::span<const LinkRecord> links,
                                                   std::span<const AddressRecord> addresses);

// Orders two entries by name, family, then address; the listing's sort order.
bool interface_order(const InterfaceAddress& a, const InterfaceAddress& b);

}  // namespace qf::platform

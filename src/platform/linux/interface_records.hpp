// The Linux listing reads the kernel over rtnetlink (RTM_GETLINK and RTM_GETADDR dumps; works
// without privileges). Kept: interfaces whose operational state is up (or unknown, which the kernel
// uses for interfaces such as `lo` that are usable but report no carrier state) and whose IFF_UP
// flag is set. IPv4 addresses come from IFA_LOCAL, IPv6 from IFA_ADDRESS.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/ip_address.hpp"
#include "platform/interfaces.hpp"

namespace qf::platform {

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

}  // namespace qf::platform

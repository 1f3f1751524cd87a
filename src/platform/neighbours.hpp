// The kernel's IPv4 neighbour table (ARP) read over rtnetlink (an RTM_GETNEIGH dump; works without
// privileges), and a nudge that makes the kernel resolve an on-link address it has no entry for.
//
// A hardware address counts only from an entry the kernel has confirmed or is confirming
// (reachable, stale, delay, probe) and only when it is six bytes and not all zero; incomplete and
// failed entries carry none, and static (permanent, noarp) entries are not answers from the host.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/ip_address.hpp"
#include "net/socket.hpp"

namespace qf::platform {

using MacAddress = std::array<std::uint8_t, 6>;

struct NeighbourEntry {
  IpAddress address;
  std::uint16_t state = 0;              // NUD_* bits as the kernel reports them
  std::vector<std::uint8_t> link_address;  // NDA_LLADDR; empty when absent
};

// The MAC an entry proves, as described above.
std::optional<MacAddress> proven_mac(const NeighbourEntry& entry);

// "AA:BB:CC:DD:EE:FF"
std::string format_mac(const MacAddress& mac);

// An open rtnetlink socket for repeated reads of the table.
class NeighbourTable {
 public:
  // "network_error" when no netlink socket opens.
  static Result<NeighbourTable> open();

  // The IPv4 entries (blocks for the dump, well under a millisecond for small tables; waits at
  // most one second for the kernel). "network_error" when the dump fails.
  Result<std::vector<NeighbourEntry>> read();

 private:
  explicit NeighbourTable(net::UniqueFd fd) : fd_(std::move(fd)) {}
  net::UniqueFd fd_;
  std::uint32_t sequence_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// Makes the kernel resolve an on-link IPv4 address: sends a zero-length UDP datagram to the
// discard port (9). Best effort; never blocks.
void prompt_resolution(const IpAddress& address);

}  // namespace qf::platform

// The kernel's IPv4 neighbour table (ARP) read over rtnetlink (an RTM_GETNEIGH dump; works without
// privileges), a nudge that makes the kernel resolve an on-link address it has no entry for, and
// a request that it check an entry it has again.
//
// A hardware address counts only as an answer to a question asked by the caller: the entry must
// be reachable and confirmed no earlier than the question. A stale, delayed or probing entry (and
// a reachable one confirmed before) only remembers an earlier answer, from a host that may have
// left since; incomplete and failed entries carry none, and static (permanent, noarp) entries are
// not answers from the host. The kernel solicits afresh only for an address it holds no address
// for; an entry it holds is checked again at once only when asked to (recheck), which needs
// CAP_NET_ADMIN. Without it, a host whose earlier answer the kernel still holds proves its address
// again only after the kernel has checked the entry on its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/ip_address.hpp"
#include "net/socket.hpp"

namespace qf::platform {

using MacAddress = std::array<std::uint8_t, 6>;

// The states of an entry, with the values Linux gives its NUD_* bits.
namespace nud {
inline constexpr std::uint16_t incomplete = 0x01, reachable = 0x02, stale = 0x04, delay = 0x08, probe = 0x10,
                               failed = 0x20, noarp = 0x40, permanent = 0x80;
}  // namespace nud

struct NeighbourEntry {
  IpAddress address;
  std::uint16_t state = 0;                 // nud:: bits
  std::vector<std::uint8_t> link_address;  // NDA_LLADDR; empty when absent
  int interface = 0;                       // index of the interface the entry belongs to
  std::optional<std::chrono::milliseconds> confirmed_age;  // since the last confirmation, when reported
};

// How far a confirmation age may lie beyond the real one: the table counts in hundredths of a
// second, and the kernel in ticks of up to 10 ms.
inline constexpr std::chrono::milliseconds kConfirmationSlack{20};

// The MAC an entry proves for a question asked `since_asked` before the table was read, as
// described above: a reachable entry with a six-byte address that is not all zero, confirmed at
// most `since_asked` (plus kConfirmationSlack) ago.
std::optional<MacAddress> answered_mac(const NeighbourEntry& entry, std::chrono::milliseconds since_asked);

// Whether an entry holds an address from an earlier answer (reachable, stale or delayed) that the
// kernel would not check again before using it.
bool held_from_earlier(const NeighbourEntry& entry);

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

  // Asks the kernel to check `entry` again at once: it becomes "probe" and a solicitation goes to
  // the address it holds, so a host still there confirms it afresh and one that left lets it fail.
  // Best effort (refused without CAP_NET_ADMIN); never blocks.
  void recheck(const NeighbourEntry& entry);

 private:
  explicit NeighbourTable(net::UniqueFd fd) : fd_(std::move(fd)) {}
  net::UniqueFd fd_;
  std::uint32_t sequence_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// Makes the kernel resolve an on-link IPv4 address: sends a zero-length UDP datagram to the
// discard port (9). Best effort; never blocks.
// `wait` is how long the caller will look for the answer: on Windows the worker that asks stops
// watching for it then.
void prompt_resolution(const IpAddress& address, std::chrono::milliseconds wait);

// The time up to which answers to prompt_resolution have been taken in: an answer that arrived
// before it is in what NeighbourTable::read gives. On Linux read asks the kernel itself, so this
// is now. On Windows, where SendARP is missing, a watcher reads the system's table in the
// background, and a reading can take a good part of a second on a large table: this is the start
// of its last complete reading while it has addresses to watch, else now.
std::chrono::steady_clock::time_point answers_known_until();

}  // namespace qf::platform

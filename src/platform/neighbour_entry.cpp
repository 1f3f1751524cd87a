// What a neighbour entry proves, the same on every system.
#include <algorithm>

#include "platform/neighbours.hpp"

namespace qf::platform {

std::optional<MacAddress> answered_mac(const NeighbourEntry& entry, std::chrono::milliseconds since_asked) {
  if (!(entry.state & nud::reachable) || (entry.state & (nud::noarp | nud::permanent))) return std::nullopt;
  if (!entry.confirmed_age || *entry.confirmed_age > since_asked + kConfirmationSlack) return std::nullopt;
  if (entry.link_address.size() != 6) return std::nullopt;
  if (std::all_of(entry.link_address.begin(), entry.link_address.end(), [](std::uint8_t b) { return b == 0; }))
    return std::nullopt;
  MacAddress mac;
  std::copy(entry.link_address.begin(), entry.link_address.end(), mac.begin());
  return mac;
}

bool held_from_earlier(const NeighbourEntry& entry) {
  return (entry.state & (nud::reachable | nud::stale | nud::delay)) && !(entry.state & (nud::noarp | nud::permanent));
}

std::string format_mac(const MacAddress& mac) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i) text += ':';
    text += kHex[mac[i] >> 4];
    text += kHex[mac[i] & 0xf];
  }
  return text;
}

}  // namespace qf::platform

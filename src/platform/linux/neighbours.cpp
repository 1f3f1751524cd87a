#include "platform/neighbours.hpp"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/linux/netlink_dump.hpp"

namespace qf::platform {

std::optional<MacAddress> proven_mac(const NeighbourEntry& entry) {
  constexpr std::uint16_t kConfirmed = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE;
  if (!(entry.state & kConfirmed) || (entry.state & (NUD_NOARP | NUD_PERMANENT))) return std::nullopt;
  if (entry.link_address.size() != 6) return std::nullopt;
  if (std::all_of(entry.link_address.begin(), entry.link_address.end(), [](std::uint8_t b) { return b == 0; }))
    return std::nullopt;
  MacAddress mac;
  std::copy(entry.link_address.begin(), entry.link_address.end(), mac.begin());
  return mac;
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

Result<NeighbourTable> NeighbourTable::open() {
  net::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return fail(ErrorCode::network_error);
  const timeval limit{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return NeighbourTable(std::move(fd));
}

Result<std::vector<NeighbourEntry>> NeighbourTable::read() {
  ndmsg ipv4{};
  ipv4.ndm_family = AF_INET;
  buffer_.resize(32 * 1024);
  std::vector<NeighbourEntry> entries;
  const bool ok = netlink_dump(fd_.get(), RTM_GETNEIGH, ++sequence_, ipv4, buffer_, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return;
    const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
    if (nd->ndm_family != AF_INET) return;
    NeighbourEntry entry;
    entry.state = nd->ndm_state;
    bool has_address = false;
    int attributes = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
    for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const std::uint8_t*>(nd) + NLMSG_ALIGN(sizeof(ndmsg)));
         RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
      const auto* data = static_cast<const std::uint8_t*>(RTA_DATA(a));
      const std::size_t size = RTA_PAYLOAD(a);
      if (a->rta_type == NDA_DST && size == 4) {
        std::copy(data, data + 4, entry.address.bytes.begin());
        has_address = true;
      } else if (a->rta_type == NDA_LLADDR) {
        entry.link_address.assign(data, data + size);
      }
    }
    if (has_address) entries.push_back(std::move(entry));
  });
  if (!ok) return fail(ErrorCode::network_error);
  return entries;
}

void prompt_resolution(const IpAddress& address) {
  if (address.v6) return;
  net::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return;
  sockaddr_storage storage;
  const socklen_t length = net::to_sockaddr(address, 9, storage);
  ::sendto(fd.get(), nullptr, 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&storage), length);
}

}  // namespace qf::platform

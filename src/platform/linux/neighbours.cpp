#include "platform/neighbours.hpp"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/linux/netlink_dump.hpp"

namespace qf::platform {

static_assert(nud::incomplete == NUD_INCOMPLETE && nud::reachable == NUD_REACHABLE && nud::stale == NUD_STALE &&
              nud::delay == NUD_DELAY && nud::probe == NUD_PROBE && nud::failed == NUD_FAILED &&
              nud::noarp == NUD_NOARP && nud::permanent == NUD_PERMANENT);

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
  static const std::uint64_t clock_ticks = std::max<long>(::sysconf(_SC_CLK_TCK), 1);  // units of the ages
  const bool ok = netlink_dump(fd_.get(), RTM_GETNEIGH, ++sequence_, ipv4, buffer_, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return;
    const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
    if (nd->ndm_family != AF_INET) return;
    NeighbourEntry entry;
    entry.state = nd->ndm_state;
    entry.interface = nd->ndm_ifindex;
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
      } else if (a->rta_type == NDA_CACHEINFO && size >= sizeof(nda_cacheinfo)) {
        nda_cacheinfo info;
        std::memcpy(&info, data, sizeof info);
        entry.confirmed_age = std::chrono::milliseconds(std::uint64_t{info.ndm_confirmed} * 1000 / clock_ticks);
      }
    }
    if (has_address) entries.push_back(std::move(entry));
  });
  if (!ok) return fail(ErrorCode::network_error);
  return entries;
}

void NeighbourTable::recheck(const NeighbourEntry& entry) {
  if (entry.address.v6) return;
  struct {
    nlmsghdr header;
    ndmsg body;
    rtattr destination;
    std::array<std::uint8_t, 4> address;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_NEWNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_REPLACE;  // an existing entry only
  request.header.nlmsg_seq = ++sequence_;  // a refusal comes back under this number; reads skip it
  request.body.ndm_family = AF_INET;
  request.body.ndm_ifindex = entry.interface;
  request.body.ndm_state = NUD_PROBE;
  request.destination.rta_type = NDA_DST;
  request.destination.rta_len = RTA_LENGTH(4);
  std::copy_n(entry.address.bytes.begin(), 4, request.address.begin());
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ::sendto(fd_.get(), &request, sizeof request, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
}

void prompt_resolution(const IpAddress& address, std::chrono::milliseconds /*wait*/) {
  if (address.v6) return;
  net::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return;
  sockaddr_storage storage;
  const socklen_t length = net::to_sockaddr(address, 9, storage);
  ::sendto(fd.get(), nullptr, 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&storage), length);
}

std::chrono::steady_clock::time_point answers_known_until() { return std::chrono::steady_clock::now(); }

}  // namespace qf::platform

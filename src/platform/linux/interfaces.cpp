#include "platform/interfaces.hpp"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "net/socket.hpp"
#include "platform/linux/interface_records.hpp"
#include "platform/linux/netlink_dump.hpp"

namespace qf::platform {
namespace {

bool link_local6(const IpAddress& a) { return a.v6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80; }

}  // namespace

std::vector<InterfaceAddress> build_interface_list(std::span<const LinkRecord> links,
                                                   std::span<const AddressRecord> addresses) {
  std::map<std::uint32_t, const LinkRecord*> by_index;
  for (const auto& link : links)
    if (link.up) by_index[link.index] = &link;
  std::vector<InterfaceAddress> out;
  for (const auto& record : addresses) {
    const auto link = by_index.find(record.index);
    if (link == by_index.end()) continue;
    if (record.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) continue;
    if (!listable_address(record.address)) continue;
    InterfaceAddress entry;
    entry.name = link->second->name.empty() ? std::to_string(record.index) : link->second->name;
    entry.index = record.index;
    entry.address = record.address;
    entry.address.scope_id = 0;
    entry.scope_id = link_local6(record.address) ? record.index : 0;
    entry.prefix_length = record.prefix_length;
    out.push_back(std::move(entry));
  }
  order_interface_list(out);
  return out;
}

Result<std::vector<InterfaceAddress>> list_interfaces() {
  net::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return fail(ErrorCode::icmp_unavailable);
  timeval timeout{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  std::vector<std::uint8_t> buffer(64 * 1024);
  rtgenmsg any_family{};
  any_family.rtgen_family = AF_UNSPEC;
  std::vector<LinkRecord> links;
  const bool links_ok = netlink_dump(fd.get(), RTM_GETLINK, 1, any_family, buffer, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    LinkRecord link;
    link.index = static_cast<std::uint32_t>(info->ifi_index);
    int operstate = IF_OPER_UNKNOWN;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFLA_IFNAME) {
        const char* name = static_cast<const char*>(RTA_DATA(a));
        link.name.assign(name, strnlen(name, RTA_PAYLOAD(a)));
      } else if (a->rta_type == IFLA_OPERSTATE && RTA_PAYLOAD(a) >= 1) {
        operstate = *static_cast<const std::uint8_t*>(RTA_DATA(a));
      }
    }
    link.up = (info->ifi_flags & IFF_UP) && (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN);
    links.push_back(std::move(link));
  });
  if (!links_ok) return fail(ErrorCode::icmp_unavailable);

  std::vector<AddressRecord> addresses;
  const bool addresses_ok = netlink_dump(fd.get(), RTM_GETADDR, 2, any_family, buffer, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
    const bool v6 = info->ifa_family == AF_INET6;
    const std::size_t size = v6 ? 16 : 4;
    AddressRecord record;
    record.index = info->ifa_index;
    record.prefix_length = info->ifa_prefixlen;
    record.flags = info->ifa_flags;
    record.address.v6 = v6;
    bool have_local = false, have_address = false;
    std::array<std::uint8_t, 16> local{}, address{};
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= 4) {
        std::memcpy(&record.flags, RTA_DATA(a), 4);
      } else if (a->rta_type == IFA_LOCAL && RTA_PAYLOAD(a) >= size) {
        std::memcpy(local.data(), RTA_DATA(a), size);
        have_local = true;
      } else if (a->rta_type == IFA_ADDRESS && RTA_PAYLOAD(a) >= size) {
        std::memcpy(address.data(), RTA_DATA(a), size);
        have_address = true;
      }
    }
    // IFA_LOCAL is the interface's own address (IFA_ADDRESS is the peer on point-to-point links).
    if (have_local) record.address.bytes = local;
    else if (have_address) record.address.bytes = address;
    else return;
    addresses.push_back(record);
  });
  if (!addresses_ok) return fail(ErrorCode::icmp_unavailable);
  return build_interface_list(links, addresses);
}

}  // namespace qf::platform

// The interface list on Windows: GetAdaptersAddresses for both families (anycast, multicast and
// DNS server entries skipped), adapters that are up, unicast addresses whose duplicate detection
// has finished (preferred or deprecated). The name is the adapter's friendly name.
#include "platform/interfaces.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>

#include "platform/windows/text.hpp"

namespace qf::platform {
namespace {

constexpr std::size_t kMaxNameUnits = 256;

// The entry of one unicast address, or none for an address the list leaves out.
std::optional<InterfaceAddress> entry_of(const IP_ADAPTER_ADDRESSES& adapter, const IP_ADAPTER_UNICAST_ADDRESS& unicast) {
  if (unicast.DadState != IpDadStatePreferred && unicast.DadState != IpDadStateDeprecated) return std::nullopt;
  const SOCKADDR* sa = unicast.Address.lpSockaddr;
  if (!sa) return std::nullopt;
  InterfaceAddress entry;
  entry.prefix_length = unicast.OnLinkPrefixLength;
  if (sa->sa_family == AF_INET6 && unicast.Address.iSockaddrLength >= 28) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    entry.address.v6 = true;
    std::memcpy(entry.address.bytes.data(), &in6.sin6_addr, 16);
    if (!listable_address(entry.address)) return std::nullopt;
    const auto& b = entry.address.bytes;
    const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    entry.scope_id = in6.sin6_scope_id ? in6.sin6_scope_id : link_local ? adapter.Ipv6IfIndex : 0;
    entry.index = adapter.Ipv6IfIndex ? adapter.Ipv6IfIndex : adapter.IfIndex;
    return entry;
  }
  if (sa->sa_family == AF_INET && unicast.Address.iSockaddrLength >= 16) {
    sockaddr_in in4;
    std::memcpy(&in4, sa, sizeof in4);
    std::memcpy(entry.address.bytes.data(), &in4.sin_addr, 4);
    if (!listable_address(entry.address)) return std::nullopt;
    entry.index = adapter.IfIndex;
    return entry;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<InterfaceAddress>> list_interfaces() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<std::uint64_t> buffer;  // 8-byte aligned, as the adapter records need
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int call = 0; call < 3 && rc == ERROR_BUFFER_OVERFLOW; ++call) {
    buffer.assign((size + 7) / 8, 0);
    size = static_cast<ULONG>(buffer.size() * 8);
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<InterfaceAddress>{};
  if (rc != NO_ERROR) return fail(ErrorCode::icmp_unavailable);

  std::vector<InterfaceAddress> out;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    std::string name = windows::narrow(std::wstring_view(adapter->FriendlyName, wcsnlen(adapter->FriendlyName, kMaxNameUnits)));
    if (name.empty() && adapter->AdapterName) name.assign(adapter->AdapterName, strnlen(adapter->AdapterName, kMaxNameUnits));
    for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
      if (auto entry = entry_of(*adapter, *unicast)) {
        entry->name = name;
        out.push_back(std::move(*entry));
      }
    }
  }
  order_interface_list(out);
  return out;
}

}  // namespace qf::platform

// GetAddrInfoW, which takes the name in UTF-16 and sends an internationalised name in its ASCII
// form.
#include "platform/address_lookup.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "platform/windows/text.hpp"

namespace qf::platform {

std::vector<IpAddress> lookup_addresses(const std::string& host) {
  std::vector<IpAddress> found;
  const std::wstring wide = windows::widen(host);
  if (wide.empty()) return found;
  windows::ensure_winsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  if (::GetAddrInfoW(wide.c_str(), nullptr, &hints, &list) != 0) return found;
  for (const ADDRINFOW* ai = list; ai; ai = ai->ai_next) {
    auto address = IpAddress::from_sockaddr(ai->ai_addr);
    if (address && std::find(found.begin(), found.end(), *address) == found.end()) found.push_back(*address);
  }
  ::FreeAddrInfoW(list);
  return found;
}

std::optional<IpAddress> lookup_first_address(const std::string& host) {
  auto found = lookup_addresses(host);
  if (found.empty()) return std::nullopt;
  return found.front();
}

}  // namespace qf::platform

// GetAddrInfoW, which takes the name in UTF-16 and sends an internationalised name in its ASCII
// form.
#include "platform/address_lookup.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows/text.hpp"

namespace qf::platform {

std::optional<IpAddress> lookup_first_address(const std::string& host) {
  const std::wstring wide = windows::widen(host);
  if (wide.empty()) return std::nullopt;
  windows::ensure_winsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  if (::GetAddrInfoW(wide.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
  std::optional<IpAddress> found;
  for (const ADDRINFOW* ai = list; ai && !found; ai = ai->ai_next) found = IpAddress::from_sockaddr(ai->ai_addr);
  ::FreeAddrInfoW(list);
  return found;
}

}  // namespace qf::platform

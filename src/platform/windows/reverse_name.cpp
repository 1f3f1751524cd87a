// Reverse names on Windows: GetNameInfoW with a name required, into 256 UTF-16 units.
#include "platform/reverse_name.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/windows/text.hpp"

namespace qf::platform {

std::optional<std::string> reverse_name(const IpAddress& address) {
  sockaddr_storage storage{};
  const int length = static_cast<int>(address.to_sockaddr(storage));
  wchar_t host[256] = {};
  if (GetNameInfoW(reinterpret_cast<const sockaddr*>(&storage), length, host, 256, nullptr, 0, NI_NAMEREQD) != 0)
    return std::nullopt;
  std::string name = windows::narrow(std::wstring_view(host, wcsnlen(host, 256)));
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace qf::platform

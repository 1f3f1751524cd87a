#include "platform/reverse_name.hpp"

#include <netdb.h>
#include <sys/socket.h>

namespace qf::platform {

std::optional<std::string> reverse_name(const IpAddress& address) {
  sockaddr_storage storage{};
  const socklen_t length = address.to_sockaddr(storage);
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
    return std::nullopt;
  if (host[0] == '\0') return std::nullopt;
  return std::string(host);
}

}  // namespace qf::platform

#include "platform/address_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace qf::platform {

std::optional<IpAddress> lookup_first_address(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_IDN;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (auto address = IpAddress::from_sockaddr(ai->ai_addr)) return address;
  }
  return std::nullopt;
}

std::vector<IpAddress> lookup_addresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<IpAddress> found;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return found;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    auto address = IpAddress::from_sockaddr(ai->ai_addr);
    if (address && std::find(found.begin(), found.end(), *address) == found.end()) found.push_back(*address);
  }
  ::freeaddrinfo(list);
  return found;
}

}  // namespace qf::platform

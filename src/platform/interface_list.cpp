// The rules of the interface listing that every system shares.
#include <algorithm>

#include "platform/interfaces.hpp"

namespace qf::platform {

bool listable_address(const IpAddress& a) {
  if (a.v6) {
    if (a.bytes[0] == 0xff) return false;  // multicast
    return std::any_of(a.bytes.begin(), a.bytes.end(), [](std::uint8_t b) { return b != 0; });
  }
  if ((a.bytes[0] & 0xf0) == 0xe0) return false;  // 224.0.0.0/4
  const std::uint32_t v = std::uint32_t{a.bytes[0]} << 24 | std::uint32_t{a.bytes[1]} << 16 |
                          std::uint32_t{a.bytes[2]} << 8 | a.bytes[3];
  return v != 0 && v != 0xffffffffu;
}

bool interface_order(const InterfaceAddress& a, const InterfaceAddress& b) {
  if (a.name != b.name) return a.name < b.name;  // std::string compares bytes as unsigned
  if (a.address.v6 != b.address.v6) return !a.address.v6;
  return a.address.bytes < b.address.bytes;
}

void order_interface_list(std::vector<InterfaceAddress>& list) {
  std::stable_sort(list.begin(), list.end(), interface_order);
  list.erase(std::unique(list.begin(), list.end(),
                         [](const InterfaceAddress& a, const InterfaceAddress& b) {
                           return a.name == b.name && a.address.v6 == b.address.v6 && a.address.bytes == b.address.bytes;
                         }),
             list.end());
}

}  // namespace qf::platform

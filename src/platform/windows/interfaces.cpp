// The interface list on Windows: not available yet.
#include "platform/interfaces.hpp"

#include <tuple>

namespace qf::platform {

Result<std::vector<InterfaceAddress>> list_interfaces() { return fail(ErrorCode::icmp_unavailable); }

bool interface_order(const InterfaceAddress& a, const InterfaceAddress& b) {
  return std::tie(a.name, a.address.v6, a.address.bytes) < std::tie(b.name, b.address.v6, b.address.bytes);
}

}  // namespace qf::platform

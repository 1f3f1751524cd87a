// The reverse name of an address from the system resolver (getnameinfo with a name required).
#pragma once

#include <optional>
#include <string>

#include "core/ip_address.hpp"

namespace qf::platform {

// Blocks for as long as the resolver takes. None on an error or an empty name.
std::optional<std::string> reverse_name(const IpAddress& address);

}  // namespace qf::platform

// Name resolution through the system resolver, for the plain diagnostics.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/ip_address.hpp"

namespace qf::platform {

// The first IPv4 or IPv6 address the system resolver gives for `host` (internationalised names
// are sent in their ASCII form, as the resolver of a desktop system does). Blocks for as long as
// the resolver takes; none when the name does not resolve.
std::optional<IpAddress> lookup_first_address(const std::string& host);

// Every distinct address the system resolver gives for the ASCII name `host`, in its order;
// empty when the name does not resolve.
std::vector<IpAddress> lookup_addresses(const std::string& host);

}  // namespace qf::platform

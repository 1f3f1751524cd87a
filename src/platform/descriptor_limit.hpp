// The process's limit on open descriptors.
#pragma once

#include <cstdint>

namespace qf::platform {

// Raises the soft limit on open descriptors to the hard limit, so the server's own connection
// cap, not the limit a login shell happened to set, bounds how many clients are held. Returns
// the soft limit in force afterwards.
std::uint64_t raise_descriptor_limit();

}  // namespace qf::platform

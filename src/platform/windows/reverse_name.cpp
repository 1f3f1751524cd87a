// Reverse names on Windows: not available yet.
#include "platform/reverse_name.hpp"

namespace qf::platform {

std::optional<std::string> reverse_name(const IpAddress&) { return std::nullopt; }

}  // namespace qf::platform

// Windows has no per-process descriptor limit to raise: sockets are handles.
#include "platform/descriptor_limit.hpp"

namespace qf::platform {

std::uint64_t raise_descriptor_limit() { return 0; }

}  // namespace qf::platform

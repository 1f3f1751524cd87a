// The neighbour table on Windows: not available yet; opening it answers "network_error".
#include "platform/neighbours.hpp"

namespace qf::platform {

std::optional<MacAddress> answered_mac(const NeighbourEntry&, std::chrono::milliseconds) { return std::nullopt; }

bool held_from_earlier(const NeighbourEntry&) { return false; }

std::string format_mac(const MacAddress&) { return {}; }

Result<NeighbourTable> NeighbourTable::open() { return fail(ErrorCode::network_error); }

Result<std::vector<NeighbourEntry>> NeighbourTable::read() { return fail(ErrorCode::network_error); }

void NeighbourTable::recheck(const NeighbourEntry&) {}

void prompt_resolution(const IpAddress&) {}

}  // namespace qf::platform

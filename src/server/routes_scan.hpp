// Handlers of the scans, answered as ndjson event streams.
#pragma once

#include "server/handler.hpp"

namespace qf::server {

Reply scan_ports(Context& ctx);  // POST /v1/scan/ports

}  // namespace qf::server

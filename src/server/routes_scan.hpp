// Handlers of the scans, answered as ndjson event streams.
#pragma once

#include "server/handler.hpp"

namespace qf::server {

Reply scan_ports(Context& ctx);          // POST /v1/scan/ports
Reply list_scan_networks(Context& ctx);  // GET /v1/scan/networks
Reply scan_network(Context& ctx);        // POST /v1/scan/network

}  // namespace qf::server

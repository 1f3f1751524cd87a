// Handlers of the ICMP routes: traces (start, snapshot, cancel), the path MTU search and the
// interface list.
#pragma once

#include "server/handler.hpp"

namespace qf::server {

Reply icmp_trace_start(Context& ctx);
Reply icmp_trace_snapshot(Context& ctx);
Reply icmp_trace_cancel(Context& ctx);
Reply icmp_mtu_search(Context& ctx);
Reply icmp_interfaces(Context& ctx);

}  // namespace qf::server

// Handlers of the network diagnostics that answer one JSON document: DNS lookup, TCP connect
// TLS inspect and WHOIS lookup.
#pragma once

#include "net/host.hpp"
#include "server/handler.hpp"

namespace qf::server {

Reply dns_lookup(Context& ctx);    // POST /v1/dns/lookup
Reply tcp_connect(Context& ctx);   // POST /v1/tcp/connect
Reply whois_lookup(Context& ctx);  // POST /v1/whois/lookup
Reply tls_inspect(Context& ctx);   // POST /v1/tls/inspect

// The target policy of the agent state as the capability modules take it.
net::TargetCheck target_check(const AgentState& state);

}  // namespace qf::server

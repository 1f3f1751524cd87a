// One DNS query through the system's configured name servers (c-ares reading
// /etc/resolv.conf; the hosts file is never consulted). Blocks: run it on the blocking pool.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "dns/answer.hpp"
#include "dns/request.hpp"

namespace qf::dns {

// Overrides of the system configuration, for tests; unset members follow the system.
struct LookupOptions {
  std::string servers;  // "ip:port,..." instead of the configured name servers
  std::optional<std::chrono::milliseconds> try_timeout;
  std::optional<int> tries;
};

// How long one try waits and how many tries a name server gets, as the system resolver reads
// them from the "options timeout: attempts:" of /etc/resolv.conf and RES_OPTIONS. c-ares 1.18
// reads only the BSD forms of these options, so without this it would wait 5 s on each of four
// tries, doubling each time, and hold a lookup for over a minute.
struct RetryPolicy {
  std::chrono::milliseconds try_timeout;
  int tries;
};
RetryPolicy system_retry_policy();

// Asks for `request.type` records of `request.name`. A name that does not exist or has no such
// records is an answer ("nxdomain" / "nodata"); a resolver time-out is "dns_timeout"; any other
// failure "dns_unavailable"; a cancelled token "cancelled".
Result<DnsAnswer> lookup(const DnsLookupRequest& request, const CancelToken& cancel, const LookupOptions& options = {});

}  // namespace qf::dns

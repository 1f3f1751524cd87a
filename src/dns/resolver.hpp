// One DNS lookup through the system's DNS client (platform/dns_query.hpp; the hosts file is never
// consulted), its answer normalised. Blocks: run it on the blocking pool.
#pragma once

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "dns/answer.hpp"
#include "dns/request.hpp"
#include "platform/dns_query.hpp"

namespace qf::dns {

// Overrides of the system configuration, for tests; unset members follow the system.
using LookupOptions = platform::DnsQueryOptions;

// Asks for `request.type` records of `request.name`. A name that does not exist or has no such
// records is an answer ("nxdomain" / "nodata"); a resolver time-out is "dns_timeout"; any other
// failure "dns_unavailable"; a cancelled token "cancelled".
Result<DnsAnswer> lookup(const DnsLookupRequest& request, const CancelToken& cancel, const LookupOptions& options = {});

}  // namespace qf::dns

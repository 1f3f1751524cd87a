// One DNS query through the system's configured name servers (c-ares reading
// /etc/resolv.conf; the hosts file is never consulted). Blocks: run it on the blocking pool.
#pragma once

#include <chrono>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "dns/answer.hpp"
#include "dns/request.hpp"

namespace qf::dns {

// The longest a lookup may take, whatever the resolver configuration's retries add up to: the
// stub resolver's default budget (two tries of five seconds). c-ares alone would double its
// timeout on each of four tries and hold a lookup slot for over a minute.
inline constexpr std::chrono::milliseconds kLookupDeadline{10'000};

struct LookupOptions {
  // "ip:port,..." to use instead of the configured name servers (tests); empty: the system's.
  std::string servers;
  std::chrono::milliseconds deadline = kLookupDeadline;
};

// Asks for `request.type` records of `request.name`. A name that does not exist or has no such
// records is an answer ("nxdomain" / "nodata"); a resolver time-out is "dns_timeout"; any other
// failure "dns_unavailable"; a cancelled token "cancelled".
Result<DnsAnswer> lookup(const DnsLookupRequest& request, const CancelToken& cancel, const LookupOptions& options = {});

}  // namespace qf::dns

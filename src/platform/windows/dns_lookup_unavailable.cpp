// dns.lookup on Windows until its system query lands: every lookup answers "dns_unavailable".
#include "dns/resolver.hpp"

namespace qf::dns {

RetryPolicy system_retry_policy() { return {std::chrono::milliseconds(5000), 2}; }

Result<DnsAnswer> lookup(const DnsLookupRequest&, const CancelToken&, const LookupOptions&) {
  return fail(ErrorCode::dns_unavailable);
}

}  // namespace qf::dns

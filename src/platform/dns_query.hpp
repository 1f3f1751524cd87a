// One DNS query through the system's DNS client, with the name sent as given (no search domains)
// and the hosts file never consulted.
//
// Linux: c-ares with the name servers of /etc/resolv.conf and the retry policy the system resolver
// reads from the same file ("options timeout: attempts:" and RES_OPTIONS); the answer is the
// response message as received. Windows: `DnsQuery_A` (hosts file and NetBIOS skipped), released
// with `DnsFree`; the answer is the record list the DNS client has already parsed.
//
// Blocks: run it on the blocking pool. On Linux a raised token ends the wait at once; on Windows
// the call cannot be interrupted, so the token is checked before and after it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/ip_address.hpp"

namespace qf::platform {

// Overrides of the system configuration, for tests; unset members follow the system. The
// Windows DNS client takes no port, timeout or try count from the caller: there only `servers`
// with port 53 is honoured.
struct DnsQueryOptions {
  std::string servers;  // "ip:port,..." instead of the configured name servers
  std::optional<std::chrono::milliseconds> try_timeout;
  std::optional<int> tries;
};

// One answer-section record as a DNS client that parses messages itself hands it over.
struct DnsRecordFields {
  std::string owner;  // owner name, as the client writes it
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  std::optional<IpAddress> address;         // A, AAAA
  std::string host;                         // CNAME, NS, PTR target; MX exchange; SOA primary server
  std::string mailbox;                      // SOA responsible mailbox
  std::uint16_t preference = 0;             // MX
  std::array<std::uint32_t, 5> numbers{};   // SOA serial, refresh, retry, expire, default TTL
  std::vector<std::string> strings;         // TXT character strings

  friend bool operator==(const DnsRecordFields&, const DnsRecordFields&) = default;
};

enum class DnsQueryStatus { answered, name_error, no_records };

struct DnsQueryAnswer {
  DnsQueryStatus status = DnsQueryStatus::answered;
  // With `answered`: the response message as received (Linux), or the parsed answer records
  // (Windows). Empty otherwise.
  std::variant<std::vector<std::uint8_t>, std::vector<DnsRecordFields>> answer;
};

// What a Windows DNS_STATUS means: 0 → answered, 9003 (DNS_ERROR_RCODE_NAME_ERROR) →
// name_error, 9501 (DNS_INFO_NO_RECORDS) → no_records, 1460 (ERROR_TIMEOUT) → "dns_timeout",
// anything else → "dns_unavailable".
Result<DnsQueryStatus> dns_status_outcome(std::uint32_t status);

// Asks for records of DNS type `type` of `name`. A resolver time-out is "dns_timeout", any other
// failure "dns_unavailable", a raised token "cancelled".
Result<DnsQueryAnswer> dns_query(const std::string& name, std::uint16_t type, const CancelToken& cancel,
                                 const DnsQueryOptions& options = {});

}  // namespace qf::platform

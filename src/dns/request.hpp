// The body of a DNS lookup and the rules that turn the page's name into the name queried.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "dns/record_type.hpp"

namespace qf::dns {

struct DnsLookupRequest {
  std::string name;  // the normalised query name, as asked and as answered
  RecordType type = RecordType::a;
};

// Normalises and checks a name for `type`: trimmed, ASCII only, trailing dots removed, labels
// of letters, digits, "-" and "_" in lower case. An IP literal is accepted only for PTR and
// becomes its reverse-mapping name (in-addr.arpa / ip6.arpa). Anything else is
// "invalid_request".
Result<std::string> normalize_query_name(std::string_view name, RecordType type);

// Reads {"name": string, "type": string}; unknown, missing, repeated or mistyped members, an
// unknown type or a refused name are "invalid_request".
Result<DnsLookupRequest> parse_dns_lookup_request(const Json& body);

}  // namespace qf::dns

// asn.lookup: which autonomous system announces an address or prefix, answered from the
// embedded table without any network traffic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "asn/table.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace qf::asn {

// The queried network [first, last] after normalisation.
struct AsnQuery {
  bool v6 = false;
  Uint128 first = 0;  // IPv4 in the low 32 bits
  Uint128 last = 0;
  unsigned prefix_length = 32;  // 32 or 128 when none was given
  bool prefix_given = false;    // whether the answer's `query` carries "/length"
};

// Checks and normalises the text of `query`: an IPv4 or IPv6 literal, optionally followed by
// "/" and a prefix length. An IPv4-mapped IPv6 address of a single host becomes that IPv4
// address. Anything else is "invalid_request".
Result<AsnQuery> parse_query(std::string_view text);

// Reads an AsnLookupRequest (one member, `query`).
Result<AsnQuery> parse_lookup_request(const Json& body);

enum class AsnStatus { found, not_found, reserved };

struct AsnAnswer {
  std::string query;    // first address, plus "/length" when a length was given
  std::string address;  // first address
  std::optional<std::string> prefix;  // the matched record as CIDR or "first-last"
  std::optional<std::uint32_t> asn;
  std::string name;  // empty without a name or a match
  AsnStatus status = AsnStatus::not_found;
  bool covers = false;  // the record holds the whole network and none of it is reserved
};

// Answers a normalised query from the table. Reserved networks are not searched.
AsnAnswer lookup(const AsnTable& table, const AsnQuery& query);

// The answer with members in wire order: query, address, prefix, asn, name, status, covers.
OrderedJson answer_json(const AsnAnswer& answer);

// Request record to response document in one step.
Result<OrderedJson> lookup_json(const Json& body, const AsnTable& table);

}  // namespace qf::asn

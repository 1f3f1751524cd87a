// The result of a DNS lookup: the answer records in a normalised text form, read from the raw
// response message, and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "dns/record_type.hpp"
#include "platform/dns_query.hpp"

namespace qf::dns {

inline constexpr std::size_t kMaxRecords = 64;
inline constexpr std::size_t kMaxTextBytes = 253;        // names and each TXT string are cut to this
inline constexpr std::size_t kMaxTxtStrings = 64;        // a TXT record with more strings is skipped

struct DnsRecord {
  std::string name;  // owner name, "." for the root
  RecordType type = RecordType::a;
  std::uint32_t ttl = 0;
  std::string data;
  std::optional<std::uint16_t> preference;  // MX only

  friend bool operator==(const DnsRecord&, const DnsRecord&) = default;
};

enum class DnsStatus { noerror, nodata, nxdomain };

struct DnsAnswer {
  std::string name;  // the query name
  RecordType type = RecordType::a;
  DnsStatus status = DnsStatus::nodata;
  std::vector<DnsRecord> records;
};

// Reads the answer section of a response message: records of the eight known types in message
// order (so a CNAME chain leading to the asked type is listed too), at most 64. A message that
// cannot be read is "dns_unavailable".
Result<std::vector<DnsRecord>> read_answer_records(std::span<const std::uint8_t> message);

// The same from records a DNS client has already parsed, with the same limits and text rules.
// An A or AAAA record without an address of its family is "dns_unavailable".
Result<std::vector<DnsRecord>> read_answer_records(std::span<const platform::DnsRecordFields> parsed);

// {"name", "type", "status", "records": [{"name", "type", "ttl", "data", "preference"}]}
OrderedJson to_json(const DnsAnswer& answer);

}  // namespace qf::dns

// One DNS query through the Windows DNS client: DnsQuery_A with the hosts file and NetBIOS
// skipped, the record list copied out and released with DnsFree on every path.
#include "platform/dns_query.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <windns.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

namespace qf::platform {
namespace {

// DNS_QUERY_NO_HOSTS_FILE | DNS_QUERY_NO_NETBT: an unknown name is a DNS name error, not a
// NetBIOS lookup that fails with ERROR_INVALID_NAME.
constexpr DWORD kQueryOptions = DNS_QUERY_NO_HOSTS_FILE | DNS_QUERY_NO_NETBT;

struct RecordListDeleter {
  void operator()(DNS_RECORDA* list) const { DnsFree(list, DnsFreeRecordList); }
};

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// The IPv4 name servers of "ip:port,..." (port 53 only: the DNS client takes no port).
std::optional<std::vector<IP4_ADDRESS>> ipv4_servers(std::string_view list) {
  std::vector<IP4_ADDRESS> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    std::string_view port = "53";
    if (const auto colon = entry.rfind(':'); colon != std::string_view::npos) {
      port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    const auto address = IpAddress::parse(entry);
    if (!address || address->v6 || port != "53") return std::nullopt;
    IP4_ADDRESS raw;
    std::memcpy(&raw, address->bytes.data(), 4);
    out.push_back(raw);
  }
  return out;
}

DnsRecordFields fields_of(const DNS_RECORDA& r) {
  DnsRecordFields f;
  f.owner = text(r.pName);
  f.type = r.wType;
  f.ttl = r.dwTtl;
  switch (r.wType) {
    case DNS_TYPE_A: {
      IpAddress address;
      std::memcpy(address.bytes.data(), &r.Data.A.IpAddress, 4);
      f.address = address;
      break;
    }
    case DNS_TYPE_AAAA: {
      IpAddress address;
      address.v6 = true;
      std::memcpy(address.bytes.data(), &r.Data.AAAA.Ip6Address, 16);
      f.address = address;
      break;
    }
    case DNS_TYPE_CNAME:
    case DNS_TYPE_NS:
    case DNS_TYPE_PTR:
      f.host = text(r.Data.PTR.pNameHost);
      break;
    case DNS_TYPE_MX:
      f.host = text(r.Data.MX.pNameExchange);
      f.preference = r.Data.MX.wPreference;
      break;
    case DNS_TYPE_SOA:
      f.host = text(r.Data.SOA.pNamePrimaryServer);
      f.mailbox = text(r.Data.SOA.pNameAdministrator);
      f.numbers = {r.Data.SOA.dwSerialNo, r.Data.SOA.dwRefresh, r.Data.SOA.dwRetry, r.Data.SOA.dwExpire,
                   r.Data.SOA.dwDefaultTtl};
      break;
    case DNS_TYPE_TEXT:
      for (DWORD i = 0; i < r.Data.TXT.dwStringCount; ++i) f.strings.push_back(text(r.Data.TXT.pStringArray[i]));
      break;
    default:
      break;
  }
  return f;
}

}  // namespace

Result<DnsQueryAnswer> dns_query(const std::string& name, std::uint16_t type, const CancelToken& cancel,
                                 const DnsQueryOptions& options) {
  if (cancel.cancelled()) return fail(ErrorCode::cancelled);
  // IP4_ARRAY with room for the servers: AddrCount, then AddrArray.
  std::vector<IP4_ADDRESS> server_block;
  if (!options.servers.empty()) {
    auto servers = ipv4_servers(options.servers);
    if (!servers || servers->empty()) return fail(ErrorCode::dns_unavailable);
    server_block.push_back(static_cast<IP4_ADDRESS>(servers->size()));
    server_block.insert(server_block.end(), servers->begin(), servers->end());
  }
  static_assert(offsetof(IP4_ARRAY, AddrArray) == sizeof(IP4_ADDRESS));

  DNS_RECORDA* raw = nullptr;
  const DNS_STATUS status =
      DnsQuery_A(name.c_str(), type, kQueryOptions,
                 server_block.empty() ? nullptr : reinterpret_cast<PIP4_ARRAY>(server_block.data()),
                 reinterpret_cast<PDNS_RECORD*>(&raw), nullptr);
  std::unique_ptr<DNS_RECORDA, RecordListDeleter> list(raw);
  if (cancel.cancelled()) return fail(ErrorCode::cancelled);

  auto outcome = dns_status_outcome(static_cast<std::uint32_t>(status));
  if (!outcome) return std::unexpected(outcome.error());
  DnsQueryAnswer answer{*outcome, {}};
  if (*outcome != DnsQueryStatus::answered) return answer;
  std::vector<DnsRecordFields> records;
  for (const DNS_RECORDA* r = list.get(); r; r = r->pNext)
    if (r->Flags.S.Section == DnsSectionAnswer) records.push_back(fields_of(*r));
  answer.answer = std::move(records);
  return answer;
}

}  // namespace qf::platform

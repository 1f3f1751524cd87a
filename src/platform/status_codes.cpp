// The status tables shared by every system: the agent's ICMP status names, and what the codes of
// Windows' ICMP helper and DNS client mean (pure, so they are tested everywhere).
#include <array>

#include "platform/dns_query.hpp"
#include "platform/icmp_probe.hpp"

namespace qf::platform {
namespace {

constexpr std::array<std::string_view, kIcmpStatusCount> kStatusNames = {
    "echo_reply",           "ttl_expired",           "ttl_expired_reassembly", "dest_net_unreachable",
    "dest_host_unreachable", "dest_prot_unreachable", "dest_port_unreachable",  "packet_too_big",
    "timeout",              "bad_route",             "param_problem",          "source_quench",
    "no_resources",         "bad_option",            "hw_error",               "bad_request",
    "option_too_big",       "bad_destination",       "buffer_too_small",       "general_failure",
};

}  // namespace

std::string_view icmp_status_name(IcmpStatus status) {
  const auto index = static_cast<std::size_t>(status);
  return index < kStatusNames.size() ? kStatusNames[index] : kStatusNames.back();
}

IcmpStatus icmp_status_from_ip_status(std::uint32_t ip_status) {
  using S = IcmpStatus;
  switch (ip_status) {
    case 0: return S::echo_reply;              // IP_SUCCESS
    case 11001: return S::buffer_too_small;    // IP_BUF_TOO_SMALL
    case 11002: return S::dest_net_unreachable;
    case 11003: return S::dest_host_unreachable;
    case 11004: return S::dest_prot_unreachable;
    case 11005: return S::dest_port_unreachable;
    case 11006: return S::no_resources;
    case 11007: return S::bad_option;
    case 11008: return S::hw_error;
    case 11009: return S::packet_too_big;
    case 11010: return S::timeout;             // IP_REQ_TIMED_OUT
    case 11011: return S::bad_request;
    case 11012: return S::bad_route;
    case 11013: return S::ttl_expired;         // IP_TTL_EXPIRED_TRANSIT
    case 11014: return S::ttl_expired_reassembly;
    case 11015: return S::param_problem;
    case 11016: return S::source_quench;
    case 11017: return S::option_too_big;
    case 11018: return S::bad_destination;
    default: return S::general_failure;
  }
}

Result<DnsQueryStatus> dns_status_outcome(std::uint32_t status) {
  switch (status) {
    case 0: return DnsQueryStatus::answered;        // ERROR_SUCCESS
    case 9003: return DnsQueryStatus::name_error;   // DNS_ERROR_RCODE_NAME_ERROR
    case 9501: return DnsQueryStatus::no_records;   // DNS_INFO_NO_RECORDS
    case 1460: return fail(ErrorCode::dns_timeout);  // ERROR_TIMEOUT
    default: return fail(ErrorCode::dns_unavailable);
  }
}

}  // namespace qf::platform

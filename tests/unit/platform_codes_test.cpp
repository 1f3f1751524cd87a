#include <gtest/gtest.h>

#include "platform/dns_query.hpp"
#include "platform/icmp_probe.hpp"

namespace qf::platform {
namespace {

TEST(IcmpStatus, EveryIpStatusOfTheHelperHasItsName) {
  struct Case {
    std::uint32_t ip_status;
    const char* name;
  };
  const Case cases[] = {
      {0, "echo_reply"},          {11013, "ttl_expired"},           {11014, "ttl_expired_reassembly"},
      {11002, "dest_net_unreachable"}, {11003, "dest_host_unreachable"}, {11004, "dest_prot_unreachable"},
      {11005, "dest_port_unreachable"}, {11009, "packet_too_big"},      {11010, "timeout"},
      {11012, "bad_route"},       {11015, "param_problem"},         {11016, "source_quench"},
      {11006, "no_resources"},    {11007, "bad_option"},            {11008, "hw_error"},
      {11011, "bad_request"},     {11017, "option_too_big"},        {11018, "bad_destination"},
      {11001, "buffer_too_small"}, {11050, "general_failure"},      {11000, "general_failure"},
      {11019, "general_failure"}, {5, "general_failure"},           {1231, "general_failure"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(icmp_status_name(icmp_status_from_ip_status(c.ip_status)), c.name) << c.ip_status;
}

TEST(DnsStatus, ResultCodesOfTheDnsClient) {
  struct Case {
    std::uint32_t status;
    Result<DnsQueryStatus> want;
  };
  const Case cases[] = {
      {0, DnsQueryStatus::answered},
      {9003, DnsQueryStatus::name_error},
      {9501, DnsQueryStatus::no_records},
      {1460, fail(ErrorCode::dns_timeout)},
      {9002, fail(ErrorCode::dns_unavailable)},  // server failure
      {9502, fail(ErrorCode::dns_unavailable)},  // bad packet
      {123, fail(ErrorCode::dns_unavailable)},   // invalid name
      {1, fail(ErrorCode::dns_unavailable)},
  };
  for (const auto& c : cases) EXPECT_EQ(dns_status_outcome(c.status), c.want) << c.status;
}

}  // namespace
}  // namespace qf::platform

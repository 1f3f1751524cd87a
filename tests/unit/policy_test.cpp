#include "policy/target_policy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qf::policy {
namespace {

constexpr std::uint16_t kAgent = 48732;
constexpr bool kOff = false, kOn = true;
constexpr const char* kAllowed = "allowed";
constexpr const char* kDenied = "target_denied";
constexpr const char* kPrivate = "private_network_denied";

struct Case {
  const char* address;
  std::uint16_t port;
  bool allow_private;
  const char* expected;
  std::uint16_t agent_port = kAgent;
};

// Each prefix is probed at its first and last address and just outside both ends. Outside
// 2000::/3 and fc00::/7 every IPv6 address is denied anyway, so the edges of those prefixes are
// probed with an ISATAP interface identifier, which otherwise lets an address through as its IPv4.
const Case kCases[] = {
    // IPv4: the agent's own port on loopback, whatever the switch says.
    {"127.0.0.1", kAgent, kOn, kDenied},
    {"127.0.0.1", kAgent, kOff, kDenied},
    {"127.255.255.255", 5000, kOn, kDenied, 5000},
    {"127.0.0.1", 80, kOff, kPrivate},
    {"127.0.0.1", 80, kOn, kAllowed},
    {"127.0.0.1", 0, kOn, kAllowed},  // ICMP has no port
    {"127.0.0.1", 0, kOff, kPrivate},
    {"128.0.0.1", kAgent, kOff, kAllowed},
    {"126.255.255.255", kAgent, kOff, kAllowed},
    // This network.
    {"0.0.0.0", 443, kOn, kDenied},
    {"0.255.255.255", 443, kOn, kDenied},
    {"1.0.0.0", 443, kOff, kAllowed},
    // Reserved and multicast.
    {"240.0.0.0", 443, kOn, kDenied},
    {"255.255.255.255", 443, kOn, kDenied},
    {"224.0.0.0", 443, kOn, kDenied},
    {"239.255.255.255", 443, kOn, kDenied},
    {"223.255.255.255", 443, kOff, kAllowed},
    // Shared address space.
    {"100.64.0.1", 443, kOn, kDenied},
    {"100.127.255.255", 443, kOn, kDenied},
    {"100.63.255.255", 443, kOff, kAllowed},
    {"100.128.0.1", 443, kOff, kAllowed},
    // Link-local and cloud metadata.
    {"169.254.169.254", 80, kOn, kDenied},
    {"169.254.169.254", 80, kOff, kDenied},
    {"169.254.0.0", 443, kOn, kDenied},
    {"169.253.255.255", 443, kOff, kAllowed},
    {"169.255.0.0", 443, kOff, kAllowed},
    // Protocol assignments and documentation.
    {"192.0.0.0", 443, kOn, kDenied},
    {"192.0.0.255", 443, kOn, kDenied},
    {"192.0.1.10", 443, kOff, kAllowed},
    {"192.0.2.10", 443, kOn, kDenied},
    {"192.0.3.10", 443, kOff, kAllowed},
    {"198.51.100.0", 443, kOn, kDenied},
    {"198.51.101.0", 443, kOff, kAllowed},
    {"203.0.113.255", 443, kOn, kDenied},
    {"203.0.112.255", 443, kOff, kAllowed},
    // 6to4 relay anycast and benchmarking.
    {"192.88.99.1", 443, kOn, kDenied},
    {"192.88.98.255", 443, kOff, kAllowed},
    {"192.88.100.0", 443, kOff, kAllowed},
    {"198.18.0.0", 443, kOn, kDenied},
    {"198.19.255.255", 443, kOn, kDenied},
    {"198.17.255.255", 443, kOff, kAllowed},
    {"198.20.0.0", 443, kOff, kAllowed},
    // Private networks.
    {"10.0.0.1", 443, kOff, kPrivate},
    {"10.255.255.255", 443, kOn, kAllowed},
    {"9.255.255.255", 443, kOff, kAllowed},
    {"11.0.0.0", 443, kOff, kAllowed},
    {"172.16.0.1", 443, kOff, kPrivate},
    {"172.16.0.1", 443, kOn, kAllowed},
    {"172.31.255.255", 443, kOff, kPrivate},
    {"172.31.255.255", 443, kOn, kAllowed},
    {"172.15.0.1", 443, kOff, kAllowed},
    {"172.32.0.1", 443, kOff, kAllowed},
    {"192.168.0.0", 443, kOff, kPrivate},
    {"192.168.255.255", 443, kOn, kAllowed},
    {"192.167.255.255", 443, kOff, kAllowed},
    {"192.169.0.0", 443, kOff, kAllowed},
    // Public.
    {"8.8.8.8", 53, kOff, kAllowed},

    // IPv6: IPv4-mapped addresses follow the IPv4 rules in full.
    {"::ffff:10.0.0.1", 443, kOff, kPrivate},
    {"::ffff:10.0.0.1", 443, kOn, kAllowed},
    {"::ffff:169.254.169.254", 80, kOn, kDenied},
    {"::ffff:127.0.0.1", kAgent, kOn, kDenied},
    {"::ffff:8.8.8.8", 443, kOff, kAllowed},
    {"::1:ffff:8.8.8.8", 443, kOn, kDenied},  // neither mapped nor compatible
    // Loopback and unspecified.
    {"::1", kAgent, kOn, kDenied},
    {"::1", 80, kOff, kPrivate},
    {"::1", 80, kOn, kAllowed},  // not read as the compatible form of 0.0.0.1
    {"::1", 0, kOn, kAllowed},
    {"::", 443, kOn, kDenied},
    // Multicast, link-local and site-local.
    {"ff02::1", 443, kOn, kDenied},
    {"ff00::5efe:8.8.8.8", 443, kOn, kDenied},
    {"feff:ffff:ffff:ffff:0:5efe:8.8.8.8", 443, kOn, kDenied},
    {"fec0::5efe:8.8.8.8", 443, kOn, kDenied},
    {"febf:ffff:ffff:ffff:200:5efe:8.8.8.8", 443, kOn, kDenied},
    {"fe80::5efe:8.8.8.8", 443, kOn, kDenied},
    {"fe7f:ffff:ffff:ffff:0:5efe:8.8.8.8", 443, kOn, kAllowed},
    // Cloud metadata inside unique-local space.
    {"fd00:ec2::254", 80, kOn, kDenied},
    {"fd00:ec2::254", 80, kOff, kDenied},
    {"fd00:ec2::253", 80, kOn, kAllowed},
    {"fd00:ec2::255", 80, kOn, kAllowed},
    // Documentation, discard-only, protocol assignments and segment routing.
    {"2001:db8::1", 443, kOn, kDenied},
    {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 443, kOn, kDenied},
    {"2001:db7:ffff::1", 443, kOff, kAllowed},
    {"2001:db9::", 443, kOff, kAllowed},
    {"3fff::", 443, kOn, kDenied},
    {"3fff:fff:ffff::1", 443, kOn, kDenied},
    {"3fff:1000::", 443, kOff, kAllowed},
    {"3ffe:ffff::1", 443, kOff, kAllowed},
    {"100::", 443, kOn, kDenied},
    {"100::5efe:8.8.8.8", 443, kOn, kDenied},
    {"100:0:0:1::5efe:8.8.8.8", 443, kOff, kAllowed},
    {"2001::1", 443, kOn, kDenied},
    {"2001:1ff:ffff::1", 443, kOn, kDenied},
    {"2001:200::", 443, kOff, kAllowed},
    {"2000:ffff::1", 443, kOff, kAllowed},
    {"5f00::5efe:8.8.8.8", 443, kOn, kDenied},
    {"5f00:ffff:ffff:ffff:0:5efe:8.8.8.8", 443, kOn, kDenied},
    {"5eff:ffff:ffff:ffff:0:5efe:8.8.8.8", 443, kOff, kAllowed},
    {"5f01::5efe:8.8.8.8", 443, kOff, kAllowed},
    // Unique local.
    {"fd12:3456::1", 443, kOff, kPrivate},
    {"fd12:3456::1", 443, kOn, kAllowed},
    {"fc00::", 443, kOff, kPrivate},
    {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 443, kOn, kAllowed},
    {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 443, kOn, kDenied},
    {"fe00::", 443, kOn, kDenied},
    {"fc00::5efe:10.0.0.1", 443, kOff, kPrivate},
    {"fc00::5efe:169.254.169.254", 443, kOn, kDenied},  // the embedded address decides
    // IPv4-compatible.
    {"::127.0.0.1", 80, kOff, kPrivate},
    {"::127.0.0.1", 80, kOn, kAllowed},
    {"::127.0.0.1", kAgent, kOn, kDenied},
    {"::10.0.0.1", 443, kOn, kAllowed},
    {"::169.254.169.254", 80, kOn, kDenied},
    {"::0.0.0.2", 443, kOn, kDenied},
    {"::8.8.8.8", 443, kOff, kAllowed},
    // NAT64.
    {"64:ff9b:1::808:808", 443, kOn, kDenied},
    {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", 443, kOn, kDenied},
    {"64:ff9b::a00:1", 443, kOff, kPrivate},
    {"64:ff9b::a00:1", 443, kOn, kAllowed},
    {"64:ff9b::8.8.8.8", 443, kOff, kAllowed},
    {"64:ff9b::169.254.169.254", 80, kOn, kDenied},
    {"64:ff9b::127.0.0.1", kAgent, kOn, kDenied},
    {"64:ff9b::ffff:8.8.8.8", 443, kOn, kDenied},  // outside the /96
    // 6to4.
    {"2002:a00:1::", 443, kOff, kPrivate},
    {"2002:a00:1::", 443, kOn, kAllowed},
    {"2002:808:808::1", 443, kOff, kAllowed},
    {"2002:a9fe:a9fe::", 80, kOn, kDenied},
    {"2002:7f00:1::", kAgent, kOn, kDenied},
    {"2002::", 443, kOn, kDenied},
    {"2003:a9fe:a9fe::", 80, kOff, kAllowed},
    // ISATAP under any prefix, both interface identifier forms.
    {"2001:4860::5efe:10.0.0.1", 443, kOff, kPrivate},
    {"2001:4860::5efe:10.0.0.1", 443, kOn, kAllowed},
    {"2001:4860::200:5efe:169.254.169.254", 80, kOn, kDenied},
    {"2001:4860::5efe:127.0.0.1", kAgent, kOn, kDenied},
    {"2001:4860::100:5efe:169.254.169.254", 80, kOn, kAllowed},  // not an ISATAP identifier
    {"2001:4860::5eff:169.254.169.254", 80, kOn, kAllowed},
    {"4000::5efe:8.8.8.8", 443, kOff, kAllowed},
    // Global unicast and everything else.
    {"2606:4700::1111", 443, kOff, kAllowed},
    {"2000::", 443, kOff, kAllowed},
    {"3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 443, kOff, kAllowed},
    {"1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 443, kOn, kDenied},
    {"4000::1", 443, kOn, kDenied},
};

std::string outcome(const qf::Result<void>& result) {
  if (result) return kAllowed;
  EXPECT_EQ(result.error().status(), 403);
  return std::string(result.error().text());
}

TEST(TargetPolicy, ClassifiesEveryCase) {
  for (const Case& c : kCases) {
    const auto address = qf::IpAddress::parse(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(outcome(classify_target(*address, c.port, c.agent_port, c.allow_private)), c.expected)
        << c.address << " port " << c.port << " agent port " << c.agent_port << " switch "
        << (c.allow_private ? "on" : "off");
  }
}

}  // namespace
}  // namespace qf::policy

#include <linux/if_addr.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/icmp_probe.hpp"
#include "platform/linux/interface_records.hpp"

namespace qf::platform {
namespace {

using namespace std::chrono_literals;

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

TEST(IcmpStatus, MapsMessagesAndErrors) {
  struct Case {
    bool v6;
    int type, code;
    IcmpStatus want;
  };
  const Case cases[] = {
      {false, 0, 0, IcmpStatus::echo_reply},
      {false, 11, 0, IcmpStatus::ttl_expired},
      {false, 11, 1, IcmpStatus::ttl_expired_reassembly},
      {false, 3, 0, IcmpStatus::dest_net_unreachable},
      {false, 3, 1, IcmpStatus::dest_host_unreachable},
      {false, 3, 13, IcmpStatus::dest_host_unreachable},
      {false, 3, 2, IcmpStatus::dest_prot_unreachable},
      {false, 3, 3, IcmpStatus::dest_port_unreachable},
      {false, 3, 4, IcmpStatus::packet_too_big},
      {false, 12, 0, IcmpStatus::param_problem},
      {false, 4, 0, IcmpStatus::source_quench},
      {false, 5, 1, IcmpStatus::general_failure},
      {true, 129, 0, IcmpStatus::echo_reply},
      {true, 3, 0, IcmpStatus::ttl_expired},
      {true, 1, 0, IcmpStatus::dest_net_unreachable},
      {true, 1, 3, IcmpStatus::dest_host_unreachable},
      {true, 1, 4, IcmpStatus::dest_port_unreachable},
      {true, 2, 0, IcmpStatus::packet_too_big},
      {true, 4, 1, IcmpStatus::param_problem},
      {true, 0, 0, IcmpStatus::general_failure},
  };
  for (const auto& c : cases)
    EXPECT_EQ(icmp_status_from_message(c.v6, c.type, c.code), c.want) << c.v6 << " " << c.type << "/" << c.code;
  EXPECT_EQ(icmp_status_from_errno(EMSGSIZE), IcmpStatus::packet_too_big);
  EXPECT_EQ(icmp_status_from_errno(ENOBUFS), IcmpStatus::no_resources);
  EXPECT_EQ(icmp_status_from_errno(EPERM), IcmpStatus::general_failure);
  EXPECT_EQ(icmp_status_name(IcmpStatus::dest_prot_unreachable), "dest_prot_unreachable");
  EXPECT_EQ(icmp_status_name(IcmpStatus::general_failure), "general_failure");
}

TEST(Interfaces, FiltersSortsAndDeduplicates) {
  const LinkRecord links[] = {{1, "lo", true}, {2, "eth0", true}, {3, "down0", false}};
  const AddressRecord addresses[] = {
      {2, ip("fe80::1"), 64, 0},
      {2, ip("10.0.0.2"), 24, 0},
      {2, ip("10.0.0.1"), 24, 0},
      {2, ip("10.0.0.1"), 24, 0},                 // repeated
      {2, ip("2001:db8::5"), 64, IFA_F_TENTATIVE},  // duplicate detection running
      {2, ip("2001:db8::6"), 64, IFA_F_DADFAILED},
      {2, ip("2001:db8::7"), 64, IFA_F_DEPRECATED},  // still usable
      {1, ip("127.0.0.1"), 8, 0},
      {1, ip("::1"), 128, 0},
      {3, ip("192.168.9.9"), 24, 0},  // interface down
      {9, ip("192.168.8.8"), 24, 0},  // unknown interface
  };
  const auto list = build_interface_list(links, addresses);
  std::vector<std::string> seen;
  for (const auto& e : list) seen.push_back(e.name + " " + e.address.to_string() + "/" + std::to_string(e.prefix_length));
  EXPECT_EQ(seen, (std::vector<std::string>{"eth0 10.0.0.1/24", "eth0 10.0.0.2/24", "eth0 2001:db8::7/64",
                                            "eth0 fe80::1/64", "lo 127.0.0.1/8", "lo ::1/128"}));
  EXPECT_EQ(list[3].scope_id, 2u);
  EXPECT_EQ(list[3].scoped().scope_id, 2u);
  EXPECT_EQ(list[2].scope_id, 0u);
}

TEST(Interfaces, ListsLoopback) {
  const auto list = list_interfaces();
  ASSERT_TRUE(list.has_value());
  bool loopback = false;
  for (const auto& e : *list) loopback |= e.name == "lo" && e.address == ip("127.0.0.1") && e.prefix_length == 8;
  EXPECT_TRUE(loopback);
}

TEST(IcmpSocket, EchoesOverLoopbackAndHonoursCancel) {
  auto socket = IcmpSocket::open(false);
  if (!socket) GTEST_SKIP() << "this user may open neither ping nor raw ICMP sockets";
  CancelToken token;
  ProbeRequest request{ip("127.0.0.1"), 56, 64, true, 1000ms};
  for (int i = 0; i < 2; ++i) {
    const auto result = socket->probe(request, token);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, IcmpStatus::echo_reply);
    EXPECT_EQ(result->address, ip("127.0.0.1"));
    EXPECT_LT(result->rtt_us, 100'000u);
  }
  // A family mismatch sends nothing.
  request.destination = ip("::1");
  EXPECT_EQ(socket->probe(request, token)->status, IcmpStatus::general_failure);

  request.destination = ip("127.0.0.1");
  request.payload_bytes = 70000;  // larger than any datagram: fails locally, no wait
  EXPECT_NE(socket->probe(request, token)->status, IcmpStatus::echo_reply);
  token.cancel();
  EXPECT_FALSE(socket->probe(request, token).has_value());
}

}  // namespace
}  // namespace qf::platform

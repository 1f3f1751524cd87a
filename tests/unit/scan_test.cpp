#include <cerrno>

#include <gtest/gtest.h>

#include "platform/neighbours.hpp"
#include "scan/network_scan.hpp"
#include "scan/port_scan.hpp"

namespace qf::scan {
namespace {

using namespace std::chrono_literals;

Result<PortScanRequest> parse(std::string_view ports, std::string_view extra = "") {
  auto json = parse_json_strict(std::string(R"({"id":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}","host":" [::1] ",)") +
                                R"("timeoutMs":200,"ports":)" + std::string(ports) + std::string(extra) + "}");
  if (!json) return std::unexpected(json.error());
  return parse_port_scan_request(*json);
}

TEST(PortScanRequest, MergesRangesIntoDistinctAscendingPorts) {
  auto request = parse("[[81,81],[80,81],[65535,65535],[1,2]]");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->ports, (std::vector<std::uint16_t>{1, 2, 80, 81, 65535}));
  EXPECT_EQ(request->parallel, 64);
  EXPECT_EQ(request->host, "::1");
  EXPECT_EQ(format_uuid(request->id), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  auto all = parse("[[1,65535],[1,65535]]", R"(,"parallel":1)");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->ports.size(), 65535u);
  EXPECT_EQ(all->parallel, 1);
}

TEST(PortScanStatus, FollowsTheConnectOutcome) {
  const struct {
    net::IoStatus io;
    int error;
    PortStatus status;
  } cases[] = {
      {net::IoStatus::done, 0, PortStatus::open},
      {net::IoStatus::deadline, 0, PortStatus::filtered},
      {net::IoStatus::failed, ECONNREFUSED, PortStatus::closed},
      {net::IoStatus::failed, ETIMEDOUT, PortStatus::filtered},
      {net::IoStatus::failed, EHOSTUNREACH, PortStatus::unreachable},
      {net::IoStatus::failed, ENETDOWN, PortStatus::unreachable},
      {net::IoStatus::failed, EADDRNOTAVAIL, PortStatus::error},
      {net::IoStatus::failed, EMFILE, PortStatus::error},
  };
  for (const auto& c : cases) EXPECT_EQ(port_status(c.io, c.error), c.status) << c.error;
  PortCounters counters;
  for (auto s : {PortStatus::open, PortStatus::closed, PortStatus::filtered, PortStatus::unreachable,
                 PortStatus::denied, PortStatus::error})
    counters.add(s);
  EXPECT_EQ(dump_json(port_progress_event(counters)),
            R"({"type":"progress","done":6,"open":1,"closed":1,"filtered":1,"other":3})");
}

TEST(ProgressPacer, SpacesEventsFromTheStartAndFromTheLastOne) {
  const SteadyTime start{};
  ProgressPacer pacer(start);
  EXPECT_FALSE(pacer.due(start + 249ms));
  EXPECT_TRUE(pacer.due(start + 250ms));
  EXPECT_FALSE(pacer.due(start + 400ms));
  EXPECT_FALSE(pacer.due(start + 499ms));
  EXPECT_TRUE(pacer.due(start + 700ms));
  EXPECT_FALSE(pacer.due(start + 949ms));
}

TEST(SweepNetwork, ParsesTheNetworkText) {
  const struct {
    const char* text;
    std::optional<const char*> network;  // nullopt: refused with `code`
    ErrorCode code = ErrorCode::invalid_request;
  } cases[] = {
      {" 192.168.1.77/24\t", "192.168.1.0/24"},
      {"10.1.2.3/+22", "10.1.0.0/22"},
      {"10.1.2.3/0032", "10.1.2.3/32"},
      {"10.1.2.3/31", "10.1.2.2/31"},
      {"10.1.2.3/21", std::nullopt, ErrorCode::network_too_large},
      {"10.1.2.3/0", std::nullopt, ErrorCode::network_too_large},
      {"10.1.2.3/33", std::nullopt},
      {"10.1.2.3/255", std::nullopt},
      {"10.1.2.3/256", std::nullopt},
      {"10.1.2.3/99999999999999999999", std::nullopt},
      {"10.1.2.3/++24", std::nullopt},
      {"10.1.2.3/-24", std::nullopt},
      {"10.1.2.3/", std::nullopt},
      {"10.1.2.3/+", std::nullopt},
      {"10.1.2.3", std::nullopt},
      {"10.1.2/24", std::nullopt},
      {"10.1.2.3 /24", std::nullopt},
      {"10.1.2.3/24/24", std::nullopt},
      {"::1/128", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ipv4_network(c.text);
    if (c.network) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->to_string(), *c.network) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().code, c.code) << c.text;
    }
  }
}

TEST(SweepNetwork, HostAddressesAndContainment) {
  auto hosts = [](const char* text) { return host_addresses(*parse_ipv4_network(text)); };
  EXPECT_EQ(hosts("10.0.0.0/22").size(), 1022u);
  EXPECT_EQ(hosts("10.0.0.0/22").front(), ipv4_value(*IpAddress::parse("10.0.0.1")));
  EXPECT_EQ(hosts("10.0.0.0/22").back(), ipv4_value(*IpAddress::parse("10.0.3.254")));
  EXPECT_EQ(hosts("10.0.0.9/30"), (std::vector<std::uint32_t>{0x0a000009, 0x0a00000a}));
  EXPECT_EQ(hosts("10.0.0.9/31"), (std::vector<std::uint32_t>{0x0a000008, 0x0a000009}));
  EXPECT_EQ(hosts("10.0.0.9/32"), (std::vector<std::uint32_t>{0x0a000009}));

  const Ipv4Network local{0xc0a80000, 16};
  EXPECT_TRUE(local.covers(*parse_ipv4_network("192.168.7.0/24")));
  EXPECT_TRUE(local.covers(*parse_ipv4_network("192.168.255.255/32")));
  EXPECT_FALSE(local.covers(*parse_ipv4_network("192.169.0.0/24")));
  const Ipv4Network small{0xc0a80100, 24};
  EXPECT_FALSE(small.covers(*parse_ipv4_network("192.168.0.0/22")));
}

TEST(SweepNetwork, LocalNetworksSkipLoopbackAndIpv6AndSortByNameThenText) {
  auto entry = [](const char* name, const char* address, std::uint8_t prefix) {
    platform::InterfaceAddress a;
    a.name = name;
    a.address = *IpAddress::parse(address);
    a.prefix_length = prefix;
    return a;
  };
  const std::vector<platform::InterfaceAddress> interfaces = {
      entry("lo", "127.0.0.1", 8),          entry("wlan0", "10.0.0.5", 24), entry("eth0", "192.168.1.9", 24),
      entry("eth0", "192.168.1.10", 16),    entry("eth0", "fd00::1", 64),   entry("br-x", "172.17.0.1", 30),
  };
  EXPECT_EQ(dump_json(to_json(local_networks(interfaces))),
            R"({"networks":[)"
            R"({"interface":"br-x","address":"172.17.0.1","network":"172.17.0.0/30","prefix":30},)"
            R"({"interface":"eth0","address":"192.168.1.10","network":"192.168.0.0/16","prefix":16},)"
            R"({"interface":"eth0","address":"192.168.1.9","network":"192.168.1.0/24","prefix":24},)"
            R"({"interface":"wlan0","address":"10.0.0.5","network":"10.0.0.0/24","prefix":24}]})");
}

TEST(SweepRequest, DeduplicatesPortsAndRefusesBrokenRules) {
  auto parse = [](std::string_view members) {
    auto json = parse_json_strict(std::string(R"({"id":"6f9619ff8b86d011b42d00c04fc964ff",)") + std::string(members) + "}");
    EXPECT_TRUE(json) << members;
    return json ? parse_network_scan_request(*json) : std::unexpected(json.error());
  };
  auto request = parse(R"("network":"10.0.0.0/24","ports":[443,80,443],"timeoutMs":5000,"resolveNames":true)");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->ports, (std::vector<std::uint16_t>{80, 443}));
  EXPECT_TRUE(request->resolve_names);
  EXPECT_EQ(parse(R"("network":"10.0.0.0/21","ports":[0],"timeoutMs":1,"resolveNames":true)").error().code,
            ErrorCode::network_too_large);
  for (const char* members : {
           R"("network":"10.0.0.0/24","ports":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,16],"timeoutMs":500,"resolveNames":true)",
           R"("network":"10.0.0.0/24","ports":[-1],"timeoutMs":500,"resolveNames":true)",
           R"("network":"10.0.0.0/24","ports":[80.5],"timeoutMs":500,"resolveNames":true)",
           R"("network":"10.0.0.0/24","ports":80,"timeoutMs":500,"resolveNames":true)",
           R"("network":"10.0.0.0/24","ports":[],"timeoutMs":500,"resolveNames":1)",
           R"("network":"10.0.0.0/24","ports":[],"timeoutMs":500)",
       })
    EXPECT_EQ(parse(members).error().code, ErrorCode::invalid_request) << members;
}

TEST(SweepEvents, HostMembersInOrderWithViaFromTheEvidence) {
  HostFinding host;
  host.address = *IpAddress::parse("10.0.0.7");
  EXPECT_FALSE(host.found());
  host.mac = "02:00:00:00:00:01";
  host.tcp = true;
  host.open_ports = {22, 80};
  EXPECT_EQ(dump_json(host_event(host)),
            R"({"type":"host","address":"10.0.0.7","mac":"02:00:00:00:00:01","openPorts":[22,80],)"
            R"("via":["tcp","arp"],"thisComputer":false})");
  host = HostFinding{};
  host.address = *IpAddress::parse("10.0.0.8");
  host.this_computer = true;
  host.rtt_ms = 0;
  host.name = "me.lan";
  EXPECT_EQ(dump_json(host_event(host)),
            R"({"type":"host","address":"10.0.0.8","name":"me.lan","rttMs":0,"openPorts":[],)"
            R"("via":["icmp"],"thisComputer":true})");
}

TEST(Neighbours, OnlyAnAnswerConfirmedAfterTheQuestionProvesAMac) {
  const std::vector<std::uint8_t> mac = {0x02, 0xab, 0x0c, 0x00, 0x10, 0xff};
  using ms = std::chrono::milliseconds;
  const struct {
    std::uint16_t state;
    std::vector<std::uint8_t> link;
    std::optional<ms> confirmed_age;  // at the reading
    ms since_asked;                   // at the reading
    bool proven;
  } cases[] = {
      {0x02, mac, ms(0), ms(3), true},        // reachable, confirmed after the question
      {0x02, mac, ms(10), ms(3), true},       // ... within the table's resolution
      {0x02, mac, ms(30), ms(10), true},      // ... the slack at its edge
      {0x02, mac, ms(40), ms(10), false},     // reachable from an earlier answer
      {0x02, mac, ms(60000), ms(400), false},
      {0x02, mac, std::nullopt, ms(400), false},  // no confirmation time
      {0x04, mac, ms(0), ms(3), false},       // stale: an earlier answer
      {0x08, mac, ms(0), ms(3), false},       // delay
      {0x10, mac, ms(0), ms(3), false},       // probe
      {0x01, {}, ms(0), ms(3), false},        // incomplete
      {0x20, mac, ms(0), ms(3), false},       // failed
      {0x40, mac, ms(0), ms(3), false},       // noarp
      {0x80, mac, ms(0), ms(3), false},       // permanent
      {0x02, {0, 0, 0, 0, 0, 0}, ms(0), ms(3), false},  // all zero
      {0x02, {1, 2, 3, 4}, ms(0), ms(3), false},        // not six bytes
  };
  for (const auto& c : cases) {
    platform::NeighbourEntry entry{*IpAddress::parse("10.0.0.1"), c.state, c.link, 2, c.confirmed_age};
    const auto proven = platform::answered_mac(entry, c.since_asked);
    EXPECT_EQ(proven.has_value(), c.proven) << c.state << " " << c.since_asked.count();
    if (proven) {
      EXPECT_EQ(platform::format_mac(*proven), "02:AB:0C:00:10:FF");
    }
  }
  // Held entries are checked again before a sweep counts them; unknown and static ones are not.
  for (auto [state, held] : {std::pair{0x02, true}, {0x04, true}, {0x08, true}, {0x10, false}, {0x01, false},
                             {0x20, false}, {0x40, false}, {0x80, false}})
    EXPECT_EQ(platform::held_from_earlier({{}, static_cast<std::uint16_t>(state), mac, 2, ms(0)}), held) << state;
}

}  // namespace
}  // namespace qf::scan

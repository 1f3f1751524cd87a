#include <cerrno>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qf::scan

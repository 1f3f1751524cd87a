// The ICMP helper, the adapter list and reverse names as the Windows build calls them, against
// the loopback interface.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/icmp_probe.hpp"
#include "platform/interfaces.hpp"
#include "platform/reverse_name.hpp"

namespace qf::platform {
namespace {

using namespace std::chrono_literals;

const IpAddress kLoopback = IpAddress::v4_from(127, 0, 0, 1);

TEST(WindowsInterfaces, ListTheLoopbackOnceInOrder) {
  auto list = list_interfaces();
  ASSERT_TRUE(list) << list.error().text();
  auto loopback = std::find_if(list->begin(), list->end(), [](const auto& e) { return e.address == kLoopback; });
  ASSERT_NE(loopback, list->end());
  EXPECT_EQ(loopback->prefix_length, 8);
  EXPECT_EQ(loopback->scope_id, 0u);
  EXPECT_FALSE(loopback->name.empty());
  EXPECT_TRUE(std::is_sorted(list->begin(), list->end(), interface_order));
  EXPECT_EQ(std::adjacent_find(list->begin(), list->end(),
                               [](const auto& a, const auto& b) { return a.name == b.name && a.address == b.address; }),
            list->end());
}

TEST(WindowsIcmp, EchoToTheLoopbackAnswers) {
  if (!IcmpSocket::available(false)) GTEST_SKIP() << "the ICMP helper does not open (Wine needs root)";
  auto socket = IcmpSocket::open(false);
  ASSERT_TRUE(socket);
  for (bool with_source : {false, true}) {
    auto sourced = IcmpSocket::open(false, with_source ? std::optional(kLoopback) : std::nullopt);
    ASSERT_TRUE(sourced);
    ProbeRequest request{kLoopback, 56, 64, false, 2000ms};
    auto result = sourced->probe(request, CancelToken());
    ASSERT_TRUE(result);
    EXPECT_EQ(icmp_status_name(result->status), "echo_reply") << with_source;
    ASSERT_TRUE(result->address) << with_source;
    EXPECT_EQ(*result->address, kLoopback);
    EXPECT_LT(result->rtt_ms, 1000u);
  }
  // A destination of the other family is not sent; a raised token answers nothing.
  ProbeRequest v6{*IpAddress::parse("::1"), 0, 64, false, 1000ms};
  EXPECT_EQ(socket->probe(v6, CancelToken())->status, IcmpStatus::general_failure);
  CancelToken cancelled;
  cancelled.cancel();
  EXPECT_FALSE(socket->probe({kLoopback, 0, 64, false, 1000ms}, cancelled));
}

TEST(WindowsReverseName, LoopbackHasAName) {
  auto name = reverse_name(kLoopback);
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace qf::platform

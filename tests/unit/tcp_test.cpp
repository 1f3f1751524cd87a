#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tcp/connect.hpp"

namespace qf::tcp {
namespace {

Result<TcpConnectRequest> parse(std::string_view body) {
  auto json = parse_json_strict(body);
  if (!json) return std::unexpected(json.error());
  return parse_tcp_connect_request(*json);
}

TEST(TcpRequest, AcceptsTheBounds) {
  auto low = parse(R"({"host":" [2001:db8::1] ","port":1,"timeoutMs":200})");
  ASSERT_TRUE(low);
  EXPECT_EQ(low->host, "2001:db8::1");
  EXPECT_EQ(low->port, 1);
  EXPECT_EQ(low->timeout.count(), 200);
  auto high = parse(R"({"timeoutMs":10000,"port":65535,"host":"a-b-c.example"})");
  ASSERT_TRUE(high);
  EXPECT_EQ(high->port, 65535);
  EXPECT_EQ(high->timeout.count(), 10000);
}

TEST(TcpRequest, RefusesEveryBrokenRule) {
  for (const char* body : {
           R"({"host":"example.com","port":80,"timeoutMs":199})",
           R"({"host":"example.com","port":80,"timeoutMs":10001})",
           R"({"host":"example.com","port":80})",
           R"({"host":"example.com","port":0,"timeoutMs":500})",
           R"({"host":"example.com","port":65536,"timeoutMs":500})",
           R"({"host":"example.com","port":-1,"timeoutMs":500})",
           R"({"host":"example.com","port":"80","timeoutMs":500})",
           R"({"host":"example.com","port":80.0,"timeoutMs":500})",
           R"({"host":"example.com","port":80,"timeoutMs":500.5})",
           R"({"host":"example.com","port":80,"timeoutMs":500,"extra":true})",
           R"({"host":"example.com","port":80,"port":81,"timeoutMs":500})",
           R"({"host":"a,b","port":80,"timeoutMs":500})",
           R"({"host":"a%b","port":80,"timeoutMs":500})",
           R"({"host":"a*b","port":80,"timeoutMs":500})",
           R"({"host":"a b","port":80,"timeoutMs":500})",
           R"({"host":"http://example.com","port":80,"timeoutMs":500})",
           R"({"host":"80-443","port":80,"timeoutMs":500})",
           R"({"host":"[example.com]","port":80,"timeoutMs":500})",
           R"({"host":null,"port":80,"timeoutMs":500})",
       }) {
    EXPECT_EQ(parse(body), fail(ErrorCode::invalid_request)) << body;
  }
}

// A port on 127.0.0.1 with nothing listening, and one with a listener.
std::uint16_t loopback_port(int& fd, bool listen) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  if (listen) ::listen(fd, 4);
  socklen_t len = sizeof in;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  return ntohs(in.sin_port);
}

TEST(TcpConnect, ReportsOpenAndRefusedAfterThePolicy) {
  int listening = -1, bound = -1;
  const std::uint16_t open_port = loopback_port(listening, true);
  const std::uint16_t closed_port = loopback_port(bound, false);  // bound, not listening: refused
  std::vector<std::pair<std::string, std::uint16_t>> checked;
  net::TargetCheck allow = [&](const IpAddress& a, std::uint16_t p) -> Result<void> {
    checked.emplace_back(a.to_string(), p);
    return {};
  };
  auto open = connect({"127.0.0.1", open_port, std::chrono::milliseconds(1000)}, allow, CancelToken());
  ASSERT_TRUE(open);
  EXPECT_EQ(dump_json(to_json(*open)), R"({"host":"127.0.0.1","port":)" + std::to_string(open_port) +
                                           R"(,"address":"127.0.0.1","status":"open","elapsedMs":)" +
                                           std::to_string(open->elapsed_ms) + "}");
  auto refused = connect({"127.0.0.1", closed_port, std::chrono::milliseconds(1000)}, allow, CancelToken());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, net::ConnectStatus::refused);
  EXPECT_EQ(checked, (std::vector<std::pair<std::string, std::uint16_t>>{{"127.0.0.1", open_port},
                                                                         {"127.0.0.1", closed_port}}));

  net::TargetCheck deny = [](const IpAddress&, std::uint16_t) -> Result<void> {
    return fail(ErrorCode::private_network_denied);
  };
  EXPECT_EQ(connect({"127.0.0.1", open_port, std::chrono::milliseconds(1000)}, deny, CancelToken()),
            fail(ErrorCode::private_network_denied));
  ::close(listening);
  ::close(bound);
}

}  // namespace
}  // namespace qf::tcp

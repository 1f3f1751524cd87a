#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "net/host.hpp"
#include "net/socket.hpp"
#include "net/text.hpp"

namespace qf::net {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(Text, CountsCodePointsAndControls) {
  EXPECT_EQ(code_point_count("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(code_point_count("\xFF\xFE"), 2u);
  for (char32_t c : {0x00, 0x1F, 0x7F, 0x85, 0x9F}) EXPECT_TRUE(is_control(c)) << static_cast<int>(c);
  for (char32_t c : {0x20, 0x7E, 0xA0, 0x2028}) EXPECT_FALSE(is_control(c)) << static_cast<int>(c);
}

TEST(Text, DigitRangeShape) {
  for (const char* yes : {"80-443", "1-1", "64496-64511"}) EXPECT_TRUE(is_digit_range(yes)) << yes;
  for (const char* no : {"1-2-3", "-1", "1-", "-", "a-1", "1-a", "80", "1 - 2", "\uff11-1"})
    EXPECT_FALSE(is_digit_range(no)) << no;
}

TEST(Host, Validation) {
  struct Case {
    std::string in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"example.com", "example.com"},
      {"  example.com\u3000", "example.com"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"[192.0.2.1]", "192.0.2.1"},
      {"::1", "::1"},
      {"a-b-c", "a-b-c"},
      {"1-2-3", "1-2-3"},
      {"-80", "-80"},
      {"b\u00fccher.de", "b\u00fccher.de"},  // the resolver judges names
      {std::string(253, 'a'), "*"},
      {std::string(254, 'a'), nullptr},
      {"", nullptr},
      {" \t", nullptr},
      {"[example.com]", nullptr},
      {"[]", nullptr},
      {"[::1]x", nullptr},
      {"[1.2.3.4\0x]"s, nullptr},
      {"http://example.com", nullptr},
      {"example.com:80", nullptr},
      {"fe80::1%eth0", nullptr},
      {"80-443", nullptr},
      {"a b", nullptr},
      {"a\u2003b", nullptr},
      {"a\u0085b", nullptr},
      {"a\x01" "b", nullptr},
      {"a\x7F" "b", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = validate_host(c.in);
    if (!c.out) {
      EXPECT_EQ(got, fail(ErrorCode::invalid_request)) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      if (std::string_view(c.out) != "*") {
        EXPECT_EQ(*got, c.out) << c.in;
      }
    }
  }
  for (char bad : std::string("#%*,/?@\\")) {
    EXPECT_FALSE(validate_host("a"s + bad + "b")) << bad;
  }
}

TEST(Host, ResolvesLiteralsWithoutTheResolver) {
  auto v4 = resolve_host("192.0.2.7");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->to_string(), "192.0.2.7");
  auto v6 = resolve_host("2001:db8::7");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->v6);
  EXPECT_EQ(v6->to_string(), "2001:db8::7");
}

TEST(Host, ClassifiesConnectErrors) {
  struct Case {
    int error;
    std::optional<ConnectStatus> status;
  } cases[] = {
      {ECONNREFUSED, ConnectStatus::refused},   {EHOSTUNREACH, ConnectStatus::unreachable},
      {ENETUNREACH, ConnectStatus::unreachable}, {ENETDOWN, ConnectStatus::unreachable},
      {ETIMEDOUT, ConnectStatus::timeout},       {51, ConnectStatus::unreachable},
      {65, ConnectStatus::unreachable},          {60, ConnectStatus::timeout},
      {61, ConnectStatus::refused},              {ECONNRESET, std::nullopt},
      {EACCES, std::nullopt},                    {EADDRNOTAVAIL, std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_connect_error(c.error), c.status) << c.error;
}

// A listening TCP socket on 127.0.0.1.
struct Listener {
  Listener() {
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in);
    ::listen(fd.get(), 4);
    socklen_t len = sizeof in;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &len);
    port = ntohs(in.sin_port);
  }
  UniqueFd fd;
  std::uint16_t port = 0;
};

TEST(Socket, ConnectsOrIsRefused) {
  const auto loopback = *IpAddress::parse("127.0.0.1");
  CancelToken token;
  CancelWaker waker(token);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  Listener listener;
  UniqueFd socket;
  EXPECT_EQ(connect_tcp(loopback, listener.port, deadline, waker, socket).status, IoStatus::done);
  EXPECT_TRUE(socket);

  const std::uint16_t closed = listener.port;
  listener.fd = UniqueFd();
  UniqueFd refused;
  const auto r = connect_tcp(loopback, closed, deadline, waker, refused);
  EXPECT_EQ(r.status, IoStatus::failed);
  EXPECT_EQ(r.error, ECONNREFUSED);
  EXPECT_FALSE(refused);

  token.cancel();
  UniqueFd cancelled;
  EXPECT_EQ(connect_tcp(loopback, closed, deadline, waker, cancelled).status, IoStatus::cancelled);
}

}  // namespace
}  // namespace qf::net

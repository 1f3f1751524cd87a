// An IPv4 or IPv6 address as plain bytes, with the textual forms of inet_pton/inet_ntop.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace qf {

struct IpAddress {
  bool v6 = false;
  // IPv4 uses bytes[0..3]; IPv6 all 16, network byte order.
  std::array<std::uint8_t, 16> bytes{};
  // IPv6 zone (interface index) of a link-local address; 0 when none.
  std::uint32_t scope_id = 0;

  static IpAddress v4_from(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress ip;
    ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
    return ip;
  }
  // Dotted-quad IPv4 or RFC 4291 IPv6 text (no zone, no brackets).
  static std::optional<IpAddress> parse(std::string_view text);
  // From a sockaddr_in / sockaddr_in6; nullopt for other families.
  static std::optional<IpAddress> from_sockaddr(const sockaddr* sa);

  // Writes a sockaddr_in / sockaddr_in6 (with the scope id) for `port`; returns its length.
  unsigned to_sockaddr(sockaddr_storage& out, std::uint16_t port = 0) const;

  // Canonical text: dotted quad, or RFC 5952 IPv6 (as inet_ntop prints it).
  std::string to_string() const;

  friend bool operator==(const IpAddress& a, const IpAddress& b) {
    return a.v6 == b.v6 && a.bytes == b.bytes && a.scope_id == b.scope_id;
  }
};

}  // namespace qf

// Hosts of http, https, ws and wss URLs as the WHATWG URL Standard parses and serialises them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/ip_address.hpp"

namespace qf::url {

enum class HostKind { domain, ipv4, ipv6 };

struct Host {
  HostKind kind = HostKind::domain;
  // Serialised form: a lower-case ASCII domain (international labels as "xn--"), a dotted-decimal
  // IPv4 address, or a compressed IPv6 address in brackets ("[2001:db8::1]").
  std::string text;
  // The address of an ipv4 or ipv6 host; unset (all zero) for a domain.
  IpAddress address;

  friend bool operator==(const Host&, const Host&) = default;
};

// The host parser for a special scheme: `input` is the host as written in a URL authority (percent
// escapes allowed, IPv6 in brackets, no port). Domains go through IDNA "domain to ASCII" (UTS #46,
// non-transitional, as far as libidn2 implements it); a domain whose last label is a number is read
// as IPv4 in any of its forms ("0x7f.1", "2130706433", "0177.0.0.1"). Nullopt when the host is invalid.
// The input must be UTF-8 (after percent-decoding too); anything else is invalid.
std::optional<Host> parse_host(std::string_view input);

}  // namespace qf::url

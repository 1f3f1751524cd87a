#include "policy/target_policy.hpp"

#include <array>
#include <cstring>

namespace qf::policy {
namespace {

enum class Verdict { allowed, denied, private_network };

// Leading bits of an address in network byte order. IPv4 prefixes use the first four bytes.
struct Prefix {
  std::array<std::uint8_t, 16> bytes;
  unsigned bits;
};

bool matches(const std::uint8_t* address, const Prefix& prefix) {
  const unsigned whole = prefix.bits / 8, rest = prefix.bits % 8;
  if (std::memcmp(address, prefix.bytes.data(), whole) != 0) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (address[whole] & mask) == (prefix.bytes[whole] & mask);
}

struct Rule {
  Prefix prefix;
  Verdict verdict;
};

// First match wins; the own-port rule for 127.0.0.0/8 is checked before these.
constexpr Rule kIpv4Rules[] = {
    {{{0}, 8}, Verdict::denied},                  // this network
    {{{240}, 4}, Verdict::denied},                // reserved, includes broadcast
    {{{100, 64}, 10}, Verdict::denied},           // shared address space (carrier-grade NAT)
    {{{169, 254}, 16}, Verdict::denied},          // link-local and cloud metadata
    {{{192, 0, 0}, 24}, Verdict::denied},         // protocol assignments
    {{{192, 0, 2}, 24}, Verdict::denied},         // documentation
    {{{198, 51, 100}, 24}, Verdict::denied},      // documentation
    {{{203, 0, 113}, 24}, Verdict::denied},       // documentation
    {{{192, 88, 99}, 24}, Verdict::denied},       // 6to4 relay anycast
    {{{198, 18}, 15}, Verdict::denied},           // benchmarking
    {{{224}, 4}, Verdict::denied},                // multicast
    {{{10}, 8}, Verdict::private_network},
    {{{172, 16}, 12}, Verdict::private_network},
    {{{192, 168}, 16}, Verdict::private_network},
    {{{127}, 8}, Verdict::private_network},  // this computer
};

// Never reachable IPv6 space, checked after the mapped, loopback-on-own-port and unspecified rules.
constexpr Prefix kIpv6Denied[] = {
    {{0xff}, 8},                                                                       // multicast
    {{0xfe, 0x80}, 10},                                                                // link-local
    {{0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54}, 128},         // cloud metadata
    {{0x3f, 0xff}, 20},                                                                // documentation
    {{0x20, 0x01, 0x0d, 0xb8}, 32},                                                    // documentation
    {{0x01, 0x00}, 64},                                                                // discard-only
    {{0x20, 0x01}, 23},                                                                // protocol assignments
    {{0x5f, 0x00}, 16},                                                                // segment routing
    {{0xfe, 0xc0}, 10},                                                                // deprecated site-local
};

constexpr Prefix kMapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};
constexpr Prefix kCompatible{{}, 96};
constexpr Prefix kLoopback{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128};
constexpr Prefix kUnspecified{{}, 128};
constexpr Prefix kUniqueLocal{{0xfc}, 7};
constexpr Prefix kLocalNat64{{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48};
constexpr Prefix kWellKnownNat64{{0x00, 0x64, 0xff, 0x9b}, 96};
constexpr Prefix k6to4{{0x20, 0x02}, 16};
constexpr Prefix kGlobalUnicast{{0x20}, 3};

// ISATAP interface identifiers (local and universal scope), followed by the IPv4 address.
bool is_isatap(const std::uint8_t* address) {
  return (address[8] == 0x00 || address[8] == 0x02) && address[9] == 0x00 && address[10] == 0x5e &&
         address[11] == 0xfe;
}

Verdict with_switch(Verdict verdict, bool allow_private) {
  return verdict == Verdict::private_network && allow_private ? Verdict::allowed : verdict;
}

Verdict classify_v4(const std::uint8_t* address, std::uint16_t port, std::uint16_t agent_port, bool allow_private) {
  // The agent must never be made to call its own API, whatever the switch says.
  if (address[0] == 127 && port == agent_port) return Verdict::denied;
  for (const Rule& rule : kIpv4Rules) {
    if (matches(address, rule.prefix)) return with_switch(rule.verdict, allow_private);
  }
  return Verdict::allowed;
}

Verdict classify_v6(const std::uint8_t* address, std::uint16_t port, std::uint16_t agent_port, bool allow_private) {
  const auto as_v4 = [&](const std::uint8_t* embedded) {
    return classify_v4(embedded, port, agent_port, allow_private);
  };
  if (matches(address, kMapped)) return as_v4(address + 12);
  const bool loopback = matches(address, kLoopback);
  if (loopback && port == agent_port) return Verdict::denied;
  if (matches(address, kUnspecified)) return Verdict::denied;
  for (const Prefix& prefix : kIpv6Denied) {
    if (matches(address, prefix)) return Verdict::denied;
  }
  const bool unique_local = matches(address, kUniqueLocal);
  if ((loopback || unique_local) && !allow_private) return Verdict::private_network;
  if (matches(address, kCompatible) && !loopback) return as_v4(address + 12);
  if (matches(address, kLocalNat64)) return Verdict::denied;
  if (matches(address, kWellKnownNat64)) return as_v4(address + 12);
  if (matches(address, k6to4)) return as_v4(address + 2);
  if (is_isatap(address)) return as_v4(address + 12);
  // From here on unique-local and loopback addresses are only seen with the switch on.
  if (unique_local || loopback || matches(address, kGlobalUnicast)) return Verdict::allowed;
  return Verdict::denied;
}

}  // namespace

qf::Result<void> classify_target(const qf::IpAddress& address, std::uint16_t port, std::uint16_t agent_port,
                                 bool allow_private) {
  const Verdict verdict = address.v6 ? classify_v6(address.bytes.data(), port, agent_port, allow_private)
                                     : classify_v4(address.bytes.data(), port, agent_port, allow_private);
  switch (verdict) {
    case Verdict::allowed:
      return {};
    case Verdict::denied:
      return qf::fail(ErrorCode::target_denied);
    case Verdict::private_network:
      break;
  }
  return qf::fail(ErrorCode::private_network_denied);
}

}  // namespace qf::policy

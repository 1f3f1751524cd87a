// Sweep of one local IPv4 network: the request record, the network text, the host addresses, the
// local networks the computer is on, the events and the sweep task (ICMP echo, TCP connects to a
// few ports, the neighbour table and reverse names for every address).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/cancel.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/ip_address.hpp"
#include "core/json.hpp"
#include "net/host.hpp"
#include "platform/interfaces.hpp"
#include "scan/port_scan.hpp"

namespace qf::scan {

inline constexpr int kMinSweepPrefix = 22;
inline constexpr std::size_t kMaxSweepPorts = 16;
inline constexpr std::size_t kHostsInFlight = 32;

// An IPv4 network: the address with its host bits cleared, and the prefix length.
struct Ipv4Network {
  std::uint32_t base = 0;
  int prefix = 0;

  bool contains(std::uint32_t address) const;
  // True when `inner` lies inside this network (its prefix at least as long, its base inside).
  bool covers(const Ipv4Network& inner) const;
  std::string to_string() const;  // "192.168.1.0/24"
};

std::uint32_t ipv4_value(const IpAddress& address);
IpAddress ipv4_address(std::uint32_t value);

// "address/prefix" with surrounding whitespace; any address inside the network. A malformed
// text or a prefix above 32 is "invalid_request", a prefix below 22 "network_too_large".
Result<Ipv4Network> parse_ipv4_network(std::string_view text);

// The addresses swept in a network, ascending: without the network and broadcast addresses up
// to /30, both addresses of a /31, the one of a /32.
std::vector<std::uint32_t> host_addresses(const Ipv4Network& network);

struct NetworkScanRequest {
  Uuid id{};
  Ipv4Network network;
  std::vector<std::uint16_t> ports;  // distinct, ascending
  std::chrono::milliseconds timeout{0};
  bool resolve_names = false;
};

// Reads {"id", "network", "ports", "timeoutMs", "resolveNames"}.
Result<NetworkScanRequest> parse_network_scan_request(const Json& body);

// One local IPv4 network as the computer is attached to it.
struct LocalNetwork {
  std::string interface;
  IpAddress address;
  int prefix = 0;
  Ipv4Network network() const;
};

// The interface entries with an IPv4 address outside 127.0.0.0/8, sorted by interface name,
// then address text.
std::vector<LocalNetwork> local_networks(std::span<const platform::InterfaceAddress> interfaces);

// {"networks": [{"interface", "address", "network", "prefix"}, ...]}
OrderedJson to_json(std::span<const LocalNetwork> networks);

// What the sweep learnt about one address.
struct HostFinding {
  IpAddress address;
  std::optional<std::string> name;
  std::optional<std::string> mac;
  std::optional<std::uint32_t> rtt_ms;  // the echo was answered
  std::vector<std::uint16_t> open_ports;
  bool tcp = false;  // a port answered (open or refused)
  bool this_computer = false;
  bool found() const { return rtt_ms || tcp || mac || this_computer; }
};

OrderedJson sweep_start_event(const Ipv4Network& network, std::size_t total);
OrderedJson host_event(const HostFinding& host);
OrderedJson sweep_progress_event(std::uint32_t done, std::uint32_t found);
OrderedJson sweep_end_event(std::uint32_t done, std::uint32_t found, std::int64_t elapsed, bool stopped);

// The probes that block, run on the blocking pool by the sweep.
struct SweepProbes {
  // One ICMP echo (32 bytes of spaces, time-to-live 64); the round trip in milliseconds when it
  // was answered by the address itself, nullopt otherwise.
  std::function<std::optional<std::uint32_t>(const IpAddress&, std::chrono::milliseconds, const CancelToken&)> echo;
  // The reverse name of an address, when it has one.
  std::function<std::optional<std::string>(const IpAddress&)> reverse_name;
};

// The real probes: the ICMP probe layer and the system resolver.
SweepProbes system_probes();

// Runs the sweep until every address is done, the token fires (then "end" with stopped true) or
// a policy check fails with a code other than "target_denied" (then "error"). Blocks the calling
// thread; the echoes and reverse lookups run on `pool`.
void run_network_sweep(const NetworkScanRequest& request, std::span<const IpAddress> own_addresses,
                       const net::TargetCheck& check, const SweepProbes& probes, BlockingPool& pool,
                       const CancelToken& cancel, const EventSink& emit);

}  // namespace qf::scan

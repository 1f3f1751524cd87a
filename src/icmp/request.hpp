// Requests of the ICMP routes (trace start, MTU search) and the rules they share: the target
// text, the source pair, and the resolution of target and source on this host.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/ip_address.hpp"
#include "core/json.hpp"
#include "platform/interfaces.hpp"

namespace qf::icmp {

// A source asked for by the page: the address text and the interface name, both present.
struct SourcePair {
  std::string address;
  std::string interface;
};

// A source found on this host: the address (with the scope id of an IPv6 link-local address)
// and the interface name.
struct Source {
  IpAddress address;
  std::string interface;
};

struct TraceStartRequest {
  Uuid id{};
  std::string target;  // trimmed target text
  std::chrono::milliseconds interval{0};
  std::size_t payload_bytes = 0;
  std::uint32_t max_hops = 0;
  std::chrono::milliseconds timeout{0};
  bool resolve_names = false;
  std::optional<SourcePair> source;
};

struct MtuSearchRequest {
  std::string target;
  std::chrono::milliseconds timeout{0};
  std::optional<SourcePair> source;
};

// Reads a trace start body: id (UUID), target, intervalMs 200..60000, payloadBytes 0..1472,
// maxHops 1..64, timeoutMs 100..30000, resolveNames, optional sourceAddress/sourceInterface.
// Anything else is "invalid_request".
Result<TraceStartRequest> parse_trace_start(const Json& body);

// Reads an MTU search body: target, timeoutMs 100..30000, optional source pair.
Result<MtuSearchRequest> parse_mtu_search(const Json& body);

// Reads a body holding only `id` (a UUID).
Result<Uuid> parse_id_request(const Json& body);

// The target text trimmed; 1..253 bytes without white space, control characters or any of
// # / ? @ \ — else "invalid_request".
Result<std::string> validate_target(std::string_view text);

// The source pair: both absent (or empty) is no source; one of them alone, an address over 64
// characters or with a control character, or an interface name over 256 characters or with
// NUL, CR or LF is "invalid_request".
Result<std::optional<SourcePair>> validate_source_pair(const std::optional<std::string>& address,
                                                       const std::optional<std::string>& interface);

// Finds the source on this host given its interface list: an address that is no IP literal is
// "invalid_request"; another family than the target's, or no interface with this name and
// address, is "source_unavailable".
Result<Source> match_source(const SourcePair& pair, bool target_v6,
                            std::span<const platform::InterfaceAddress> interfaces);

// Resolves the trimmed target (an IP literal is itself; else the first address the system
// resolver returns); "name_not_found" without one. Blocks.
Result<IpAddress> resolve_target(const std::string& target);

// match_source against the live interface list, then a check that an ICMP socket of the family
// opens: "icmp_unavailable" when the list cannot be read or no socket opens. Blocks.
Result<Source> resolve_source(const SourcePair& pair, bool target_v6);

}  // namespace qf::icmp

// ICMP echo probes on Linux: one echo request with a chosen time-to-live, payload size and
// don't-fragment flag, and the answer classified into the agent's ICMP status names.
//
// Sockets. `IcmpSocket::open` prefers an unprivileged ping socket (SOCK_DGRAM with
// IPPROTO_ICMP / IPPROTO_ICMPV6, allowed for the groups in the namespace's
// net.ipv4.ping_group_range) and falls back to a raw socket when the process holds CAP_NET_RAW.
// When neither opens the caller answers "icmp_unavailable".
//
// Answers. An echo reply is read from the socket; router errors (time exceeded, unreachable,
// fragmentation needed / packet too big, parameter problem, source quench) arrive through the
// error queue (IP_RECVERR / IPV6_RECVERR with MSG_ERRQUEUE) on ping sockets, or as quoted ICMP
// messages on raw sockets. Either way the router that sent the error (the offender) is the
// probe's reply address, and the echo's sequence number decides whether the answer belongs to
// this probe: replies to earlier probes that timed out are skipped.
//
// Don't-fragment uses IP_PMTUDISC_PROBE (and the IPv6 twin plus IPV6_DONTFRAG), which sets DF
// but ignores the kernel's path-MTU cache, so every probe really crosses the path. A probe larger
// than the outgoing interface's MTU fails locally with EMSGSIZE and is "packet_too_big".
//
// Threads. A socket belongs to one thread at a time; `probe` blocks for at most the timeout and
// returns at once (as cancelled) when the token fires. Different sockets may probe concurrently;
// each sees only its own answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/ip_address.hpp"

namespace qf::platform {

// The ICMP status of one probe. The numeric values are the status indexes the agent reports.
enum class IcmpStatus : std::uint8_t {
  echo_reply = 0,
  ttl_expired = 1,
  ttl_expired_reassembly = 2,
  dest_net_unreachable = 3,
  dest_host_unreachable = 4,
  dest_prot_unreachable = 5,
  dest_port_unreachable = 6,
  packet_too_big = 7,
  timeout = 8,
  bad_route = 9,
  param_problem = 10,
  source_quench = 11,
  no_resources = 12,
  bad_option = 13,
  hw_error = 14,
  bad_request = 15,
  option_too_big = 16,
  bad_destination = 17,
  buffer_too_small = 18,
  general_failure = 19,
};
inline constexpr std::size_t kIcmpStatusCount = 20;

// "echo_reply", "ttl_expired", ...
std::string_view icmp_status_name(IcmpStatus status);

// The status of an ICMP message received in answer to an echo request (type and code as on
// the wire; `v6` selects the ICMPv6 numbering). An echo reply is `echo_reply`.
//   IPv4: time exceeded 0/1 → ttl_expired / ttl_expired_reassembly; unreachable net (0, 6, 9,
//   11), host (1, 7, 10, 12, 13), protocol (2), port (3) → the dest_* names; fragmentation
//   needed (4) → packet_too_big; source route failed (5) → bad_route; parameter problem →
//   param_problem; source quench → source_quench.
//   IPv6: unreachable no route (0) → dest_net_unreachable, prohibited (1), address (3) and
//   reject route (6) → dest_host_unreachable, port (4) → dest_port_unreachable, beyond scope
//   (2) → bad_destination; packet too big → packet_too_big; time exceeded 0/1 → ttl_expired /
//   ttl_expired_reassembly; parameter problem → param_problem.
//   Anything else → general_failure.
IcmpStatus icmp_status_from_message(bool v6, std::uint8_t type, std::uint8_t code);

// The status that Windows' ICMP helper reports as an IP_STATUS (a reply's status, or the last
// error of a call that returned no reply): 0 → echo_reply, 11013/11014 → ttl_expired /
// ttl_expired_reassembly, 11002..11005 → dest_net/host/prot/port_unreachable, 11009 →
// packet_too_big, 11010 → timeout, 11012 → bad_route, 11015 → param_problem, 11016 →
// source_quench, 11006 → no_resources, 11007 → bad_option, 11008 → hw_error, 11011 → bad_request,
// 11017 → option_too_big, 11018 → bad_destination, 11001 → buffer_too_small; anything else
// (11050 IP_GENERAL_FAILURE, or a Win32 error) → general_failure.
IcmpStatus icmp_status_from_ip_status(std::uint32_t ip_status);

// The status of a probe that failed locally with `os_error` (errno): EMSGSIZE → packet_too_big,
// ENOBUFS/ENOMEM → no_resources, ENETUNREACH/ENETDOWN → dest_net_unreachable,
// EHOSTUNREACH/EHOSTDOWN → dest_host_unreachable, ETIMEDOUT → timeout, anything else →
// general_failure.
IcmpStatus icmp_status_from_errno(int os_error);

// What one probe asks for.
struct ProbeRequest {
  IpAddress destination;          // same family as the socket; scope id used for link-local
  std::size_t payload_bytes = 0;  // echo data length; every byte is 0x20 (space)
  int ttl = 64;                   // time-to-live / hop limit, 1..255
  bool dont_fragment = true;      // IP_PMTUDISC_PROBE when set, IP_PMTUDISC_DONT when not
  std::chrono::milliseconds timeout{1000};
};

// How one probe ended (when not cancelled).
struct ProbeResult {
  IcmpStatus status = IcmpStatus::timeout;
  // The replying address: the destination for an echo reply, the router (offender) for an
  // error; none for a timeout or a local failure.
  std::optional<IpAddress> address;
  // Round trip from the send to the answer's kernel receive time, rounded to whole
  // milliseconds (`rtt_us` keeps microseconds); 0 without an answer.
  std::uint32_t rtt_ms = 0;
  std::uint64_t rtt_us = 0;
  // For packet_too_big: the next-hop MTU the router reported (or the local interface MTU for a
  // local EMSGSIZE); else 0.
  std::uint32_t mtu = 0;
};

// One open ICMP socket of one family. Movable, not copyable; closes on destruction.
class IcmpSocket {
 public:
  enum class Kind { ping, raw };

  // Opens a socket of the family (`v6`), a ping socket if allowed, else a raw one. When
  // `source` is given the socket is bound to it (its scope id is used for an IPv6 link-local
  // address). Fails with "icmp_unavailable" when no socket opens, or when binding fails
  // ("source_unavailable" for an address this host does not own).
  static Result<IcmpSocket> open(bool v6, const std::optional<IpAddress>& source = std::nullopt);

  // True when a socket of this family can be opened (opens one and closes it).
  static bool available(bool v6);

  IcmpSocket(IcmpSocket&& other) noexcept;
  IcmpSocket& operator=(IcmpSocket&& other) noexcept;
  IcmpSocket(const IcmpSocket&) = delete;
  IcmpSocket& operator=(const IcmpSocket&) = delete;
  ~IcmpSocket();

  bool v6() const { return v6_; }
  Kind kind() const { return kind_; }

  // Sends one echo request and waits for its answer. Returns nullopt when `cancel` fires
  // before or while waiting. A destination of the other family gives general_failure without
  // sending. Never throws; blocks at most `request.timeout` (plus scheduling).
  std::optional<ProbeResult> probe(const ProbeRequest& request, const CancelToken& cancel);

 private:
  IcmpSocket(int fd, bool v6, Kind kind, std::uint16_t ident);

  int fd_ = -1;
  bool v6_ = false;
  Kind kind_ = Kind::ping;
  std::uint16_t ident_ = 0;     // echo identifier (raw sockets; the kernel sets it on ping sockets)
  std::uint16_t sequence_ = 0;  // last sequence number sent
  int ttl_set_ = -1;            // time-to-live currently set on the socket
  int df_set_ = -1;             // don't-fragment setting currently on the socket
  // Windows: the ICMP helper's handle (IcmpCreateFile / Icmp6CreateFile) and the source each
  // echo is sent from; there is no socket to bind.
  void* handle_ = nullptr;
  std::optional<IpAddress> source_;
};

}  // namespace qf::platform

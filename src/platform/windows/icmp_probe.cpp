// ICMP echo probes on Windows through the ICMP helper of iphlpapi: IcmpCreateFile with
// IcmpSendEcho (IcmpSendEcho2Ex when a source is given) for IPv4, Icmp6CreateFile with
// Icmp6SendEcho2 for IPv6. Each call blocks for at most the probe's timeout; the helper answers
// with an IP_STATUS, which `icmp_status_from_ip_status` names.
#include "platform/icmp_probe.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace qf::platform {
namespace {

// What MinGW-w64 10's headers lack: IcmpSendEcho2Ex is exported by iphlpapi but not declared, and
// the IPv6 reply must have the system's layout (an address block packed to single bytes, 26
// bytes, inside a 36-byte reply); the headers' IPV6_ADDRESS_EX is not packed.
extern "C" DWORD WINAPI IcmpSendEcho2Ex(HANDLE icmp, HANDLE event, FARPROC apc, PVOID apc_context, IPAddr source,
                                        IPAddr destination, LPVOID data, WORD size, PIP_OPTION_INFORMATION options,
                                        LPVOID reply, DWORD reply_size, DWORD timeout);

#pragma pack(push, 1)
struct Ipv6AddressEx {
  USHORT port;
  ULONG flowinfo;
  USHORT address[8];
  ULONG scope_id;
};
#pragma pack(pop)
struct Icmpv6EchoReply {
  Ipv6AddressEx address;
  ULONG status;
  unsigned int round_trip_time;
};
static_assert(sizeof(Ipv6AddressEx) == 26);
static_assert(sizeof(Icmpv6EchoReply) == 36);
static_assert(offsetof(Icmpv6EchoReply, status) == 28);

IPAddr ipv4_of(const IpAddress& address) {
  IPAddr out;
  std::memcpy(&out, address.bytes.data(), 4);  // network byte order, as the helper wants it
  return out;
}

sockaddr_in6 sockaddr_of(const std::optional<IpAddress>& address) {
  sockaddr_in6 out{};
  out.sin6_family = AF_INET6;
  if (address) {
    std::memcpy(&out.sin6_addr, address->bytes.data(), 16);
    out.sin6_scope_id = address->scope_id;
  }
  return out;
}

std::uint32_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(ms);
}

}  // namespace

// The helper answers with IP_STATUS codes only; the wire-level tables serve the Linux sockets.
IcmpStatus icmp_status_from_message(bool, std::uint8_t, std::uint8_t) { return IcmpStatus::general_failure; }
IcmpStatus icmp_status_from_errno(int) { return IcmpStatus::general_failure; }

IcmpSocket::IcmpSocket(int fd, bool v6, Kind kind, std::uint16_t ident) : fd_(fd), v6_(v6), kind_(kind), ident_(ident) {}

IcmpSocket::IcmpSocket(IcmpSocket&& other) noexcept
    : v6_(other.v6_), kind_(other.kind_), handle_(std::exchange(other.handle_, nullptr)), source_(other.source_) {}

IcmpSocket& IcmpSocket::operator=(IcmpSocket&& other) noexcept {
  if (this != &other) {
    if (handle_) IcmpCloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    v6_ = other.v6_;
    kind_ = other.kind_;
    source_ = other.source_;
  }
  return *this;
}

IcmpSocket::~IcmpSocket() {
  if (handle_) IcmpCloseHandle(handle_);
}

Result<IcmpSocket> IcmpSocket::open(bool v6, const std::optional<IpAddress>& source) {
  if (source && source->v6 != v6) return fail(ErrorCode::source_unavailable);
  HANDLE handle = v6 ? Icmp6CreateFile() : IcmpCreateFile();
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return fail(ErrorCode::icmp_unavailable);
  IcmpSocket socket(-1, v6, Kind::raw, 0);
  socket.handle_ = handle;
  socket.source_ = source;
  return socket;
}

bool IcmpSocket::available(bool v6) { return open(v6).has_value(); }

std::optional<ProbeResult> IcmpSocket::probe(const ProbeRequest& request, const CancelToken& cancel) {
  if (cancel.cancelled()) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  ProbeResult result;
  if (request.destination.v6 != v6_ || !handle_) {
    result.status = IcmpStatus::general_failure;
    return result;
  }

  std::vector<char> data(request.payload_bytes, ' ');
  // Room for the reply header, the echoed data and an ICMP error with its quoted packet.
  std::vector<std::uint8_t> reply((request.payload_bytes + 7) / 8 * 8 + 256 + sizeof(ICMP_ECHO_REPLY));
  IP_OPTION_INFORMATION options{};
  options.Ttl = static_cast<UCHAR>(std::clamp(request.ttl, 1, 255));
  options.Tos = 0;
  options.Flags = request.dont_fragment ? IP_FLAG_DF : 0;
  const auto size = static_cast<WORD>(data.size());
  const auto timeout = static_cast<DWORD>(request.timeout.count());
  const auto reply_size = static_cast<DWORD>(reply.size());

  DWORD replies = 0;
  if (!v6_) {
    replies = source_ ? IcmpSendEcho2Ex(handle_, nullptr, nullptr, nullptr, ipv4_of(*source_),
                                        ipv4_of(request.destination), data.data(), size, &options, reply.data(),
                                        reply_size, timeout)
                      : IcmpSendEcho(handle_, ipv4_of(request.destination), data.data(), size, &options,
                                     reply.data(), reply_size, timeout);
  } else {
    sockaddr_in6 from = sockaddr_of(source_);
    sockaddr_in6 to = sockaddr_of(request.destination);
    replies = Icmp6SendEcho2(handle_, nullptr, nullptr, nullptr, &from, &to, data.data(), size, &options, reply.data(),
                             reply_size, timeout);
  }
  const DWORD last_error = replies == 0 ? GetLastError() : 0;

  // The reply the helper wrote: its status, the replying address and its round trip. A call
  // that returns no reply still leaves a router's answer here (time exceeded, unreachable), so
  // it is read whenever its status is a helper status other than success.
  ULONG status = 0;
  std::optional<IpAddress> from;
  std::uint32_t rtt = 0;
  if (!v6_) {
    ICMP_ECHO_REPLY echo;
    std::memcpy(&echo, reply.data(), sizeof echo);
    status = echo.Status;
    IpAddress address;
    std::memcpy(address.bytes.data(), &echo.Address, 4);
    if (echo.Address != 0) from = address;
    rtt = echo.RoundTripTime;
  } else {
    Icmpv6EchoReply echo;
    std::memcpy(&echo, reply.data(), sizeof echo);
    status = echo.status;
    IpAddress address;
    address.v6 = true;
    std::memcpy(address.bytes.data(), echo.address.address, 16);
    if (address.bytes != IpAddress{.v6 = true}.bytes) from = address;
    rtt = echo.round_trip_time;
  }
  const bool helper_status = status >= 11001 && status <= 11050;
  if (replies == 0 && !(helper_status && status == last_error && from)) {
    result.status = icmp_status_from_ip_status(last_error);
  } else {
    result.status = icmp_status_from_ip_status(status);
    result.address = from;
    result.rtt_ms = rtt;
    if (rtt == 0 && (result.status == IcmpStatus::echo_reply || result.status == IcmpStatus::ttl_expired))
      result.rtt_ms = whole_ms_since(start);
    result.rtt_us = std::uint64_t{result.rtt_ms} * 1000;
  }
  if (cancel.cancelled()) return std::nullopt;
  return result;
}

}  // namespace qf::platform

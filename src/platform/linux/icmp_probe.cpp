#include "platform/icmp_probe.hpp"

#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "net/socket.hpp"

namespace qf::platform {
namespace {

constexpr std::uint8_t kEchoRequest4 = 8, kEchoReply4 = 0;
constexpr std::uint8_t kEchoRequest6 = 128, kEchoReply6 = 129;

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint16_t inet_checksum(const std::uint8_t* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += read16(data + i);
  if (length % 2) sum += static_cast<std::uint32_t>(data[length - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::int64_t realtime_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

SockAddr to_sockaddr(const IpAddress& address) {
  SockAddr out;
  out.length = address.to_sockaddr(out.storage);
  return out;
}

IpAddress without_scope(IpAddress address) {
  address.scope_id = 0;
  return address;
}

// One received message: its bytes, sender, receive time and (for the error queue) the error.
struct Received {
  std::size_t length = 0;
  std::optional<IpAddress> from;
  std::int64_t received_us = 0;  // realtime; 0 when the kernel gave no timestamp
  bool has_error = false;
  sock_extended_err error{};
  std::optional<IpAddress> offender;
};

// Reads one message without waiting; false when none is queued (or the read failed).
bool receive(int fd, bool error_queue, std::vector<std::uint8_t>& buffer, Received& out) {
  sockaddr_storage from{};
  alignas(cmsghdr) std::array<std::uint8_t, 512> control{};
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | (error_queue ? MSG_ERRQUEUE : 0));
  if (n < 0) return false;
  out = Received{};
  out.length = static_cast<std::size_t>(n);
  if (msg.msg_namelen > 0) out.from = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&from));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      out.received_us = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
    } else if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
               (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
      const auto* ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
      std::memcpy(&out.error, ee, sizeof out.error);
      out.has_error = true;
      const auto* offender = SO_EE_OFFENDER(ee);
      if (offender->sa_family == AF_INET || offender->sa_family == AF_INET6)
        out.offender = IpAddress::from_sockaddr(offender);
    }
  }
  return true;
}

// Empties both queues so that a stale error neither fails the next send nor answers for it.
void drain(int fd, std::vector<std::uint8_t>& buffer) {
  Received scratch;
  for (int i = 0; i < 1024 && receive(fd, true, buffer, scratch); ++i) {
  }
  for (int i = 0; i < 1024 && receive(fd, false, buffer, scratch); ++i) {
  }
}

std::atomic<std::uint32_t> next_ident{static_cast<std::uint32_t>(::getpid()) * 2654435761u};

}  // namespace

IcmpStatus icmp_status_from_message(bool v6, std::uint8_t type, std::uint8_t code) {
  using S = IcmpStatus;
  if (!v6) {
    switch (type) {
      case kEchoReply4:
        return S::echo_reply;
      case 11:
        return code == 0 ? S::ttl_expired : code == 1 ? S::ttl_expired_reassembly : S::general_failure;
      case 3:
        switch (code) {
          case 0: case 6: case 9: case 11:
            return S::dest_net_unreachable;
          case 1: case 7: case 10: case 12: case 13:
            return S::dest_host_unreachable;
          case 2:
            return S::dest_prot_unreachable;
          case 3:
            return S::dest_port_unreachable;
          case 4:
            return S::packet_too_big;
          case 5:
            return S::bad_route;
          default:
            return S::general_failure;
        }
      case 12:
        return S::param_problem;
      case 4:
        return S::source_quench;
      default:
        return S::general_failure;
    }
  }
  switch (type) {
    case kEchoReply6:
      return S::echo_reply;
    case 1:
      switch (code) {
        case 0:
          return S::dest_net_unreachable;
        case 1: case 3: case 6:
          return S::dest_host_unreachable;
        case 2:
          return S::bad_destination;
        case 4:
          return S::dest_port_unreachable;
        default:
          return S::general_failure;
      }
    case 2:
      return S::packet_too_big;
    case 3:
      return code == 0 ? S::ttl_expired : code == 1 ? S::ttl_expired_reassembly : S::general_failure;
    case 4:
      return S::param_problem;
    default:
      return S::general_failure;
  }
}

IcmpStatus icmp_status_from_errno(int os_error) {
  switch (os_error) {
    case EMSGSIZE:
      return IcmpStatus::packet_too_big;
    case ENOBUFS:
    case ENOMEM:
      return IcmpStatus::no_resources;
    case ENETUNREACH:
    case ENETDOWN:
      return IcmpStatus::dest_net_unreachable;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return IcmpStatus::dest_host_unreachable;
    case ETIMEDOUT:
      return IcmpStatus::timeout;
    default:
      return IcmpStatus::general_failure;
  }
}

// ---------------------------------------------------------------------------------------------
// Opening

IcmpSocket::IcmpSocket(int fd, bool v6, Kind kind, std::uint16_t ident)
    : fd_(fd), v6_(v6), kind_(kind), ident_(ident) {}

IcmpSocket::IcmpSocket(IcmpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      v6_(other.v6_),
      kind_(other.kind_),
      ident_(other.ident_),
      sequence_(other.sequence_),
      ttl_set_(other.ttl_set_),
      df_set_(other.df_set_) {}

IcmpSocket& IcmpSocket::operator=(IcmpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    v6_ = other.v6_;
    kind_ = other.kind_;
    ident_ = other.ident_;
    sequence_ = other.sequence_;
    ttl_set_ = other.ttl_set_;
    df_set_ = other.df_set_;
  }
  return *this;
}

IcmpSocket::~IcmpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<IcmpSocket> IcmpSocket::open(bool v6, const std::optional<IpAddress>& source) {
  const int family = v6 ? AF_INET6 : AF_INET;
  const int protocol = v6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP;
  Kind kind = Kind::ping;
  net::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (!fd) {
    kind = Kind::raw;
    fd = net::UniqueFd(::socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  }
  if (!fd) return fail(ErrorCode::icmp_unavailable);

  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (kind == Kind::ping) {
    // Router errors reach a ping socket only through its error queue.
    if (v6 ? ::setsockopt(fd.get(), SOL_IPV6, IPV6_RECVERR, &on, sizeof on)
           : ::setsockopt(fd.get(), SOL_IP, IP_RECVERR, &on, sizeof on))
      return fail(ErrorCode::icmp_unavailable);
  } else if (v6) {
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    for (int type : {ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG, ICMP6_TIME_EXCEEDED, ICMP6_PARAM_PROB, ICMP6_ECHO_REPLY})
      ICMP6_FILTER_SETPASS(type, &filter);
    ::setsockopt(fd.get(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  } else {
    icmp_filter filter{};
    filter.data = ~((1u << kEchoReply4) | (1u << 3) | (1u << 4) | (1u << 11) | (1u << 12));
    ::setsockopt(fd.get(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  }

  if (source) {
    if (source->v6 != v6) return fail(ErrorCode::source_unavailable);
    const SockAddr local = to_sockaddr(*source);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0)
      return fail(errno == EADDRNOTAVAIL || errno == ENODEV || errno == EINVAL ? ErrorCode::source_unavailable
                                                                               : ErrorCode::icmp_unavailable);
  }
  const auto ident = static_cast<std::uint16_t>(next_ident.fetch_add(1, std::memory_order_relaxed));
  return IcmpSocket(fd.release(), v6, kind, ident);
}

bool IcmpSocket::available(bool v6) { return open(v6).has_value(); }

// ---------------------------------------------------------------------------------------------
// Probing

std::optional<ProbeResult> IcmpSocket::probe(const ProbeRequest& request, const CancelToken& cancel) {
  if (cancel.cancelled()) return std::nullopt;
  ProbeResult result;
  if (request.destination.v6 != v6_ || fd_ < 0) {
    result.status = IcmpStatus::general_failure;
    return result;
  }

  // Socket options follow the request; they are set only when they change.
  const int ttl = std::clamp(request.ttl, 1, 255);
  if (ttl != ttl_set_) {
    if (v6_ ? ::setsockopt(fd_, SOL_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl)
            : ::setsockopt(fd_, SOL_IP, IP_TTL, &ttl, sizeof ttl)) {
      result.status = icmp_status_from_errno(errno);
      return result;
    }
    ttl_set_ = ttl;
  }
  const int df = request.dont_fragment ? 1 : 0;
  if (df != df_set_) {
    if (v6_) {
      const int mode = df ? IPV6_PMTUDISC_PROBE : IPV6_PMTUDISC_DONT;
      ::setsockopt(fd_, SOL_IPV6, IPV6_MTU_DISCOVER, &mode, sizeof mode);
      ::setsockopt(fd_, SOL_IPV6, IPV6_DONTFRAG, &df, sizeof df);
    } else {
      const int mode = df ? IP_PMTUDISC_PROBE : IP_PMTUDISC_DONT;
      ::setsockopt(fd_, SOL_IP, IP_MTU_DISCOVER, &mode, sizeof mode);
    }
    df_set_ = df;
  }

  std::vector<std::uint8_t> buffer(std::max<std::size_t>(request.payload_bytes + 512, 2048));
  drain(fd_, buffer);

  const std::uint16_t sequence = ++sequence_;
  std::vector<std::uint8_t> packet(8 + request.payload_bytes, 0x20);
  packet[0] = v6_ ? kEchoRequest6 : kEchoRequest4;
  packet[1] = 0;
  packet[2] = packet[3] = 0;
  packet[4] = static_cast<std::uint8_t>(ident_ >> 8);
  packet[5] = static_cast<std::uint8_t>(ident_);
  packet[6] = static_cast<std::uint8_t>(sequence >> 8);
  packet[7] = static_cast<std::uint8_t>(sequence);
  if (kind_ == Kind::raw && !v6_) {
    const std::uint16_t sum = inet_checksum(packet.data(), packet.size());
    packet[2] = static_cast<std::uint8_t>(sum >> 8);
    packet[3] = static_cast<std::uint8_t>(sum);
  }

  const SockAddr to = to_sockaddr(request.destination);
  net::CancelWaker waker(cancel);
  const SteadyTime deadline = std::chrono::steady_clock::now() + request.timeout;
  std::int64_t sent_us = realtime_us();
  auto send_once = [&] {
    sent_us = realtime_us();
    return ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to.storage), to.length);
  };
  if (send_once() < 0) {
    int error = errno;
    if (error != EMSGSIZE) {
      // A pending error fails one send; the retry tells a real failure from it.
      drain(fd_, buffer);
      if (send_once() >= 0) error = 0;
      else error = errno;
    }
    if (error != 0) {
      result.status = icmp_status_from_errno(error);
      if (error == EMSGSIZE) {
        Received local;
        if (receive(fd_, true, buffer, local) && local.has_error) result.mtu = local.error.ee_info;
      }
      if (cancel.cancelled()) return std::nullopt;
      return result;
    }
  }

  const auto finish = [&](const Received& got, IcmpStatus status, std::optional<IpAddress> address) {
    const std::int64_t at = got.received_us ? got.received_us : realtime_us();
    const std::uint64_t us = static_cast<std::uint64_t>(std::max<std::int64_t>(at - sent_us, 0));
    result.status = status;
    result.address = address ? std::optional(without_scope(*address)) : std::nullopt;
    result.rtt_us = us;
    result.rtt_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>((us + 500) / 1000, UINT32_MAX));
  };

  // Checks an echo header quoted or received at `p` (at least 8 bytes) against this probe.
  const auto ours = [&](const std::uint8_t* p, std::uint8_t type) {
    return p[0] == type && read16(p + 6) == sequence && (kind_ == Kind::ping || read16(p + 4) == ident_);
  };
  const std::uint8_t request_type = v6_ ? kEchoRequest6 : kEchoRequest4;
  const std::uint8_t reply_type = v6_ ? kEchoReply6 : kEchoReply4;

  // Error-queue message (ping sockets): our own echo quoted, the error in the control data.
  const auto from_error_queue = [&](const Received& got) {
    if (!got.has_error || got.length < 8 || !ours(buffer.data(), request_type)) return false;
    const auto& ee = got.error;
    if (ee.ee_origin == SO_EE_ORIGIN_ICMP || ee.ee_origin == SO_EE_ORIGIN_ICMP6) {
      finish(got, icmp_status_from_message(ee.ee_origin == SO_EE_ORIGIN_ICMP6, ee.ee_type, ee.ee_code), got.offender);
    } else {
      finish(got, icmp_status_from_errno(static_cast<int>(ee.ee_errno)), std::nullopt);
      result.rtt_ms = 0, result.rtt_us = 0;
    }
    if (result.status == IcmpStatus::packet_too_big) result.mtu = ee.ee_info;
    return true;
  };

  // Ordinary message: an echo reply, or (raw sockets) an ICMP error quoting our echo.
  const auto from_socket = [&](const Received& got) {
    const std::uint8_t* p = buffer.data();
    std::size_t n = got.length;
    if (kind_ == Kind::raw && !v6_) {  // IPv4 raw sockets see the IP header
      if (n < 20) return false;
      const std::size_t ihl = (p[0] & 0x0f) * 4u;
      if (n < ihl + 8) return false;
      p += ihl, n -= ihl;
    }
    if (n < 8) return false;
    if (p[0] == reply_type) {
      if (!ours(p, reply_type)) return false;
      finish(got, IcmpStatus::echo_reply, got.from);
      return true;
    }
    if (kind_ != Kind::raw) return false;
    // The error quotes the original IP header and at least the first 8 bytes of our echo.
    const std::uint8_t* inner = p + 8;
    std::size_t inner_n = n - 8;
    if (v6_) {
      if (inner_n < 48 || inner[6] != IPPROTO_ICMPV6) return false;
      if (std::memcmp(inner + 24, request.destination.bytes.data(), 16) != 0) return false;
      inner += 40, inner_n -= 40;
    } else {
      if (inner_n < 20) return false;
      const std::size_t inner_ihl = (inner[0] & 0x0f) * 4u;
      if (inner_n < inner_ihl + 8 || inner[9] != IPPROTO_ICMP) return false;
      if (std::memcmp(inner + 16, request.destination.bytes.data(), 4) != 0) return false;
      inner += inner_ihl, inner_n -= inner_ihl;
    }
    if (!ours(inner, request_type)) return false;
    finish(got, icmp_status_from_message(v6_, p[0], p[1]), got.from);
    if (result.status == IcmpStatus::packet_too_big)
      result.mtu = v6_ ? (std::uint32_t{p[4]} << 24 | std::uint32_t{p[5]} << 16 | std::uint32_t{p[6]} << 8 | p[7])
                       : read16(p + 6);
    return true;
  };

  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, waker.fd() >= 0 ? 2 : 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
    if (cancel.cancelled()) return std::nullopt;
    if (ready <= 0) continue;
    Received got;
    if (fds[0].revents & POLLERR) {
      while (receive(fd_, true, buffer, got))
        if (from_error_queue(got)) return cancel.cancelled() ? std::nullopt : std::optional(result);
    }
    if (fds[0].revents & POLLIN) {
      // A pending error may fail one plain read; the loop comes back for the data.
      while (receive(fd_, false, buffer, got))
        if (from_socket(got)) return cancel.cancelled() ? std::nullopt : std::optional(result);
    }
  }
  result = ProbeResult{};
  result.status = IcmpStatus::timeout;
  if (cancel.cancelled()) return std::nullopt;
  return result;
}

}  // namespace qf::platform

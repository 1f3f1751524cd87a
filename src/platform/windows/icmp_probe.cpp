// ICMP echo probes on Windows: not available yet; every socket open answers "icmp_unavailable".
#include "platform/icmp_probe.hpp"

namespace qf::platform {

std::string_view icmp_status_name(IcmpStatus) { return "general_failure"; }

IcmpStatus icmp_status_from_message(bool, std::uint8_t, std::uint8_t) { return IcmpStatus::general_failure; }

IcmpStatus icmp_status_from_errno(int) { return IcmpStatus::general_failure; }

Result<IcmpSocket> IcmpSocket::open(bool, const std::optional<IpAddress>&) { return fail(ErrorCode::icmp_unavailable); }

bool IcmpSocket::available(bool) { return false; }

IcmpSocket::IcmpSocket(int fd, bool v6, Kind kind, std::uint16_t ident) : fd_(fd), v6_(v6), kind_(kind), ident_(ident) {}

IcmpSocket::IcmpSocket(IcmpSocket&& other) noexcept = default;

IcmpSocket& IcmpSocket::operator=(IcmpSocket&& other) noexcept = default;

IcmpSocket::~IcmpSocket() = default;

std::optional<ProbeResult> IcmpSocket::probe(const ProbeRequest&, const CancelToken&) {
  return ProbeResult{IcmpStatus::general_failure, std::nullopt, 0, 0, 0};
}

}  // namespace qf::platform

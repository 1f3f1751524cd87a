#include "net/host.hpp"

#include <cerrno>

#include "net/text.hpp"
#include "platform/address_lookup.hpp"

namespace qf::net {
namespace {

constexpr std::size_t kMaxHostLength = 253;

bool is_forbidden_host_char(char32_t c) {
  switch (c) {
    case '#':
    case '%':
    case '*':
    case ',':
    case '/':
    case '?':
    case '@':
    case '\\':
      return true;
    default:
      return is_unicode_whitespace(c) || is_control(c);
  }
}

}  // namespace

Result<std::string> validate_host(std::string_view text) {
  std::string_view host = trim_whitespace(text);
  if (host.empty() || code_point_count(host) > kMaxHostLength) return fail(ErrorCode::invalid_request);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (!IpAddress::parse(inner)) return fail(ErrorCode::invalid_request);
    return std::string(inner);
  }
  if (host.find("://") != std::string_view::npos) return fail(ErrorCode::invalid_request);
  for (std::size_t pos = 0; pos < host.size();) {
    if (is_forbidden_host_char(next_code_point(host, pos))) return fail(ErrorCode::invalid_request);
  }
  // A colon only appears in an IPv6 literal; "host:port" and the like are refused here.
  if (host.find(':') != std::string_view::npos && !IpAddress::parse(host)) return fail(ErrorCode::invalid_request);
  if (is_digit_range(host)) return fail(ErrorCode::invalid_request);
  return std::string(host);
}

Result<IpAddress> resolve_host(const std::string& host) {
  if (auto literal = IpAddress::parse(host)) return *literal;
  if (auto address = platform::lookup_first_address(host)) return *address;
  return fail(ErrorCode::name_not_found);
}

Result<IpAddress> resolve_allowed(const std::string& host, std::uint16_t port, const TargetCheck& check,
                                  const CancelToken& cancel) {
  auto address = resolve_host(host);
  if (!address) return address;
  if (cancel.cancelled()) return fail(ErrorCode::cancelled);
  if (auto allowed = check(*address, port); !allowed) return std::unexpected(allowed.error());
  return address;
}

std::string_view connect_status_text(ConnectStatus status) {
  switch (status) {
    case ConnectStatus::open:
      return "open";
    case ConnectStatus::refused:
      return "refused";
    case ConnectStatus::unreachable:
      return "unreachable";
    case ConnectStatus::timeout:
      return "timeout";
  }
  return "timeout";
}

std::optional<ConnectStatus> classify_connect_error(int os_error) {
  // By kind first.
  switch (os_error) {
    case ECONNREFUSED:
      return ConnectStatus::refused;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
      return ConnectStatus::unreachable;
    case ETIMEDOUT:
      return ConnectStatus::timeout;
    default:
      break;
  }
  // Then the raw numbers these conditions carry on Linux, on the BSDs and in Winsock.
  switch (os_error) {
    case 10050:  // WSAENETDOWN
    case 10051:  // WSAENETUNREACH
    case 10065:  // WSAEHOSTUNREACH
      return ConnectStatus::unreachable;
    case 10060:  // WSAETIMEDOUT
      return ConnectStatus::timeout;
    case 10061:  // WSAECONNREFUSED
      return ConnectStatus::refused;
    case 51:
    case 65:
    case 101:
    case 113:
      return ConnectStatus::unreachable;
    case 60:
    case 110:
      return ConnectStatus::timeout;
    case 61:
    case 111:
      return ConnectStatus::refused;
    default:
      return std::nullopt;
  }
}

}  // namespace qf::net

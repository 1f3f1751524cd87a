// Routines shared by the diagnostics that contact a host the page names (TCP connect, TLS
// inspect, WHOIS, port scan): validation of the host text, its resolution to one address, the
// target check the caller supplies, and the classification of a failed connect.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/ip_address.hpp"

namespace qf::net {

// The target policy as the caller applies it: allowed, or "target_denied" /
// "private_network_denied". Modules take it as an input so they stay free of the agent state.
using TargetCheck = std::function<Result<void>(const IpAddress&, std::uint16_t port)>;

// Checks a host given by the page and returns its text as used from then on: trimmed, and
// without the brackets of a bracketed IP literal. Anything that could not be a plain host name
// or IP literal is "invalid_request"; the resolver judges the rest.
Result<std::string> validate_host(std::string_view text);

// Resolves a validated host to the one address to contact: an IPv4 literal, else an IPv6
// literal, else the first address the system resolver returns. Blocks (run it on the blocking
// pool). No address or a resolver failure is "name_not_found".
Result<IpAddress> resolve_host(const std::string& host);

// Resolves a validated host (as `resolve_host`) and applies `check` to its address and `port`:
// the address to contact, or "name_not_found", "cancelled" or the check's refusal.
Result<IpAddress> resolve_allowed(const std::string& host, std::uint16_t port, const TargetCheck& check,
                                  const CancelToken& cancel);

// Outcome of a connect attempt as the diagnostics report it.
enum class ConnectStatus { open, refused, unreachable, timeout };
std::string_view connect_status_text(ConnectStatus status);

// Classifies the operating-system error (errno) of a failed connect; nullopt when the error is
// none of refused, unreachable or timed out (each caller decides what that answers).
std::optional<ConnectStatus> classify_connect_error(int os_error);

}  // namespace qf::net

// One TCP connect to a host and port the page names: how long it took and how it ended. The
// connection is closed at once; no data is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/ip_address.hpp"
#include "core/json.hpp"
#include "net/host.hpp"

namespace qf::tcp {

inline constexpr std::chrono::milliseconds kMinTimeout{200};
inline constexpr std::chrono::milliseconds kMaxTimeout{10'000};

struct TcpConnectRequest {
  std::string host;  // validated host text
  std::uint16_t port = 0;
  std::chrono::milliseconds timeout{0};
};

// Reads {"host": string, "port": 1..65535, "timeoutMs": 200..10000}; anything else is
// "invalid_request".
Result<TcpConnectRequest> parse_tcp_connect_request(const Json& body);

struct TcpConnectResult {
  std::string host;
  std::uint16_t port = 0;
  IpAddress address;
  net::ConnectStatus status = net::ConnectStatus::timeout;
  std::int64_t elapsed_ms = 0;
};

// Resolves the host, applies `check` to the address and port, then connects with a deadline of
// `request.timeout`. Refused, unreachable and timed-out attempts are results; an error of
// another kind is "tcp_unavailable". Blocks: run it on the blocking pool.
Result<TcpConnectResult> connect(const TcpConnectRequest& request, const net::TargetCheck& check,
                                 const CancelToken& cancel);

// {"host", "port", "address", "status", "elapsedMs"}
OrderedJson to_json(const TcpConnectResult& result);

}  // namespace qf::tcp

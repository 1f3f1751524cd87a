#include "tcp/connect.hpp"

#include "net/socket.hpp"

namespace qf::tcp {

Result<TcpConnectRequest> parse_tcp_connect_request(const Json& body) {
  ObjectReader reader(body);
  const auto host = reader.required<std::string>("host");
  const auto port = reader.required<std::int64_t>("port");
  const auto timeout_ms = reader.required<std::int64_t>("timeoutMs");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  if (port < 1 || port > 65535) return fail(ErrorCode::invalid_request);
  if (timeout_ms < kMinTimeout.count() || timeout_ms > kMaxTimeout.count()) return fail(ErrorCode::invalid_request);
  auto valid_host = net::validate_host(host);
  if (!valid_host) return std::unexpected(valid_host.error());
  return TcpConnectRequest{std::move(*valid_host), static_cast<std::uint16_t>(port),
                           std::chrono::milliseconds(timeout_ms)};
}

Result<TcpConnectResult> connect(const TcpConnectRequest& request, const net::TargetCheck& check,
                                 const CancelToken& cancel) {
  auto address = net::resolve_allowed(request.host, request.port, check, cancel);
  if (!address) return std::unexpected(address.error());

  net::CancelWaker waker(cancel);
  const SteadyTime start = std::chrono::steady_clock::now();
  net::UniqueFd socket;
  const net::IoResult attempt = net::connect_tcp(*address, request.port, start + request.timeout, waker, socket);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  socket = net::UniqueFd();  // nothing is sent: the connection is dropped at once

  TcpConnectResult result{request.host, request.port, *address, net::ConnectStatus::open, elapsed.count()};
  switch (attempt.status) {
    case net::IoStatus::done:
      return result;
    case net::IoStatus::deadline:
      result.status = net::ConnectStatus::timeout;
      return result;
    case net::IoStatus::cancelled:
      return fail(ErrorCode::cancelled);
    case net::IoStatus::failed:
      break;
  }
  const auto status = net::classify_connect_error(attempt.error);
  if (!status) return fail(ErrorCode::tcp_unavailable);
  result.status = *status;
  return result;
}

OrderedJson to_json(const TcpConnectResult& result) {
  return OrderedJson{
      {"host", result.host},
      {"port", result.port},
      {"address", result.address.to_string()},
      {"status", net::connect_status_text(result.status)},
      {"elapsedMs", result.elapsed_ms},
  };
}

}  // namespace qf::tcp

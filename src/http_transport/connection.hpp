// Outgoing connections for the networking translation units (HTTP client, WebSocket client):
// resolution under the target policy, TCP, an HTTP proxy tunnel and TLS, as coroutines on one
// single-threaded io_context. Include only from units that already use Asio.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/clock.hpp"
#include "http_transport/transport.hpp"

namespace qf::http_transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A plain or TLS byte stream over one TCP socket.
class Stream {
 public:
  explicit Stream(tcp::socket socket) : plain_(std::move(socket)) {}
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  bool secure() const { return tls_.has_value(); }
  ssl_st* ssl() { return tls_ ? tls_->native_handle() : nullptr; }
  // The TLS layer once `begin_tls` was called; nullptr before.
  asio::ssl::stream<tcp::socket>* tls_stream() { return tls_ ? &*tls_ : nullptr; }

  // Wraps the socket in TLS with `ssl` (owned from now on); the handshake is separate.
  void begin_tls(ssl_st* ssl);
  asio::awaitable<void> handshake(error_code& ec);
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer, error_code& ec);
  asio::awaitable<void> write_all(asio::const_buffer buffer, error_code& ec);
  // Closes the socket; pending operations end with an error. Safe to call twice.
  void close();

 private:
  std::optional<tcp::socket> plain_;
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
};

// One running operation on its context: ends early with "timeout" or "cancelled" by closing the
// stream it is using and waking any wait. Used only on the context's thread.
class Operation : public std::enable_shared_from_this<Operation> {
 public:
  explicit Operation(asio::io_context& context) : context_(context), wake_(context) {}
  asio::io_context& context() { return context_; }
  const std::optional<ApiError>& ended() const { return ended_; }
  void end(ErrorCode why);
  // The stream the operation uses now (closed by `end`); nullptr when none.
  void use(Stream* stream) { current_ = stream; }
  // Waits until `ready()` is true or the operation ends; `poke` wakes the wait.
  asio::awaitable<void> wait_until(const std::function<bool()>& ready);
  void poke() { wake_.cancel(); }

 private:
  asio::io_context& context_;
  asio::steady_timer wake_;
  Stream* current_ = nullptr;
  std::optional<ApiError> ended_;
};

struct ConnectTarget {
  url::Url url;  // scheme, host and effective port of the destination
  std::optional<ProxyConfig> proxy;  // already filtered by the bypass list
  bool tunnel = false;               // CONNECT even without TLS
  bool verify_tls = true;
  HttpVersionPreference version = HttpVersionPreference::automatic;
  std::optional<tls::ClientIdentity> identity;
};

struct Connection {
  std::unique_ptr<Stream> stream;
  std::string alpn;
  std::string remote_address;
  bool via_plain_proxy = false;  // requests go to the proxy with absolute targets
  Timings timings;               // dns, connect and tls
  std::optional<TlsSummary> tls;
};

struct ConnectEnvironment {
  BlockingPool& blocking;
  net::TargetCheck check;
};

asio::awaitable<Result<Connection>> open_connection(Operation& op, const ConnectEnvironment& env,
                                                    const ConnectTarget& target);

}  // namespace qf::http_transport

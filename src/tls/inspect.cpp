#include "tls/inspect.hpp"

#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/encoding.hpp"
#include "net/socket.hpp"
#include "tls/client_config.hpp"

namespace qf::tls {
namespace {

std::string_view status_text(InspectStatus status) {
  switch (status) {
    case InspectStatus::ok: return "ok";
    case InspectStatus::handshake_failed: return "handshake_failed";
    case InspectStatus::timeout: return "timeout";
    case InspectStatus::refused: return "refused";
    case InspectStatus::unreachable: return "unreachable";
  }
  return "handshake_failed";
}

InspectStatus from_connect(net::ConnectStatus status) {
  switch (status) {
    case net::ConnectStatus::refused: return InspectStatus::refused;
    case net::ConnectStatus::unreachable: return InspectStatus::unreachable;
    case net::ConnectStatus::open:
    case net::ConnectStatus::timeout: break;
  }
  return InspectStatus::timeout;
}

Bytes der_of(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return {};
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// Drives the handshake on the non-blocking socket until it ends, the deadline passes or the
// token fires.
net::IoStatus handshake(SSL* ssl, net::NativeSocket socket, SteadyTime deadline, const net::CancelWaker& waker) {
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) return net::IoStatus::done;
    const int error = SSL_get_error(ssl, rc);
    net::Ready what;
    if (error == SSL_ERROR_WANT_READ) what = net::Ready::read;
    else if (error == SSL_ERROR_WANT_WRITE) what = net::Ready::write;
    else return net::IoStatus::failed;
    const net::IoResult ready = net::wait_for(socket, what, deadline, waker);
    if (ready.status != net::IoStatus::done) return ready.status;
  }
}

}  // namespace

Result<TlsInspectRequest> parse_tls_inspect_request(const Json& body) {
  auto request = tcp::parse_tcp_connect_request(body);
  if (request && !is_server_name(request->host)) return fail(ErrorCode::invalid_request);
  return request;
}

bool chain_trusted(std::span<x509_st* const> chain, const std::string& host, std::optional<std::time_t> at) {
  X509_STORE* roots = builtin_roots();
  if (chain.empty() || !roots) return false;
  struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  if (!untrusted || !ctx) return false;
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i]);
  if (X509_STORE_CTX_init(ctx.get(), roots, chain[0], untrusted.get()) != 1) return false;
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  const bool named = IpAddress::parse(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                            : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
  if (!named) return false;
  if (at) X509_VERIFY_PARAM_set_time(param, *at);
  const bool trusted = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return trusted;
}

Result<TlsInspectResult> inspect(const TlsInspectRequest& request, const net::TargetCheck& check,
                                 const CancelToken& cancel) {
  auto address = net::resolve_allowed(request.host, request.port, check, cancel);
  if (!address) return std::unexpected(address.error());

  net::CancelWaker waker(cancel);
  const SteadyTime start = std::chrono::steady_clock::now();
  const SteadyTime deadline = start + request.timeout;
  TlsInspectResult result{request.host, request.port, *address, InspectStatus::ok, 0, {}, {}, false, {}};
  auto finish = [&](InspectStatus status) -> Result<TlsInspectResult> {
    result.status = status;
    result.elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return std::move(result);
  };

  net::UniqueFd socket;
  const net::IoResult connected = net::connect_tcp(*address, request.port, deadline, waker, socket);
  switch (connected.status) {
    case net::IoStatus::done: break;
    case net::IoStatus::deadline: return finish(InspectStatus::timeout);
    case net::IoStatus::cancelled: return fail(ErrorCode::cancelled);
    case net::IoStatus::failed: {
      const auto status = net::classify_connect_error(connected.error);
      if (!status) return fail(ErrorCode::tls_unavailable);
      return finish(from_connect(*status));
    }
  }

  SSL_CTX* context = inspection_context();
  if (!context) return fail(ErrorCode::tls_unavailable);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context), &SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), static_cast<int>(socket.get())) != 1) return fail(ErrorCode::tls_unavailable);
  if (!IpAddress::parse(request.host) && SSL_set_tlsext_host_name(ssl.get(), request.host.c_str()) != 1)
    return fail(ErrorCode::invalid_request);
  switch (handshake(ssl.get(), socket.get(), deadline, waker)) {
    case net::IoStatus::done: break;
    case net::IoStatus::deadline: return finish(InspectStatus::timeout);
    case net::IoStatus::cancelled: return fail(ErrorCode::cancelled);
    case net::IoStatus::failed: ERR_clear_error(); return finish(InspectStatus::handshake_failed);
  }

  // The chain as the server sent it (on a client, leaf first).
  STACK_OF(X509)* presented = SSL_get_peer_cert_chain(ssl.get());
  const int count = presented ? sk_X509_num(presented) : 0;
  if (count <= 0) return finish(InspectStatus::handshake_failed);
  std::vector<X509*> chain;
  for (int i = 0; i < count; ++i) chain.push_back(sk_X509_value(presented, i));
  const int version = SSL_version(ssl.get());
  result.protocol = protocol_name(version);
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl.get());
  result.cipher = cipher ? cipher_name(version, SSL_CIPHER_standard_name(cipher)) : "unknown";
  for (std::size_t i = 0; i < chain.size() && i < kMaxInspectedCertificates; ++i)
    result.certificates.push_back(summarize_certificate(der_of(chain[i])));
  result.trusted = chain_trusted(chain, request.host);
  // No application data: the connection is dropped without a close alert.
  return finish(InspectStatus::ok);
}

OrderedJson to_json(const TlsInspectResult& result) {
  const bool ok = result.status == InspectStatus::ok;
  OrderedJson certificates = OrderedJson::array();
  for (const auto& c : result.certificates) {
    certificates.push_back(OrderedJson{
        {"subject", c.subject},
        {"issuer", c.issuer},
        {"notBefore", c.not_before ? OrderedJson(*c.not_before) : OrderedJson(nullptr)},
        {"notAfter", c.not_after ? OrderedJson(*c.not_after) : OrderedJson(nullptr)},
        {"sha256", c.sha256},
    });
  }
  return OrderedJson{
      {"host", result.host},
      {"port", result.port},
      {"address", result.address.to_string()},
      {"status", status_text(result.status)},
      {"elapsedMs", result.elapsed_ms},
      {"protocol", ok ? OrderedJson(result.protocol) : OrderedJson(nullptr)},
      {"cipher", ok ? OrderedJson(result.cipher) : OrderedJson(nullptr)},
      {"trusted", ok ? OrderedJson(result.trusted) : OrderedJson(nullptr)},
      {"certificates", std::move(certificates)},
  };
}

}  // namespace qf::tls

// TLS client configurations for outgoing connections: TLS 1.2 and 1.3, verification against the
// built-in public roots or by `ObserveServerCerts` (any chain accepted, handshake signatures still
// checked), an ALPN list by HTTP version preference and an optional client identity. The six
// configurations without a client identity are built once and shared; one with an identity is
// built per connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "tls/certificate.hpp"

struct ssl_st;
struct x509_store_st;

namespace qf::tls {

enum class HttpVersionPreference { automatic, http1, http2 };

// One client configuration; copies share the same immutable SSL_CTX.
class TlsClientConfig {
 public:
  ssl_ctx_st* context() const { return ctx_.get(); }
  bool verifies() const { return verify_; }

 private:
  friend Result<TlsClientConfig> tls_client_config(bool, HttpVersionPreference, const std::optional<ClientIdentity>&);
  TlsClientConfig(std::shared_ptr<ssl_ctx_st> ctx, bool verify) : ctx_(std::move(ctx)), verify_(verify) {}
  std::shared_ptr<ssl_ctx_st> ctx_;
  bool verify_ = true;
};

// The configuration for a verify flag, a version preference (ALPN: automatic → h2, http/1.1;
// http1 → http/1.1; http2 → h2) and an optional identity. "client_certificate_invalid" when the
// TLS library refuses the identity; "tls_handshake_failed" when the library cannot build a context.
Result<TlsClientConfig> tls_client_config(bool verify, HttpVersionPreference preference,
                                          const std::optional<ClientIdentity>& identity);

// The built-in public root certificates, loaded once; shared, never modified after loading.
x509_store_st* builtin_roots();

// True for an IP address or a syntactically valid DNS name (labels of 1 to 63 letters, digits,
// hyphens or underscores, no hyphen at either end, at most 253 characters, one final dot allowed).
bool is_server_name(std::string_view host);

// The context of TLS inspection: TLS 1.2 and 1.3, no ALPN, no client certificate, and any server
// chain accepted by `ObserveServerCerts`. Built once; nullptr when the library cannot build it.
ssl_ctx_st* inspection_context();

// Prepares `ssl` for a handshake with `host` (a URL host without IPv6 brackets): server name
// indication for a DNS name, and, when verifying, the name or IP address the certificate must
// match. "invalid_request" for a host that is neither a DNS name nor an IP address.
Result<void> prepare_client(ssl_st* ssl, std::string_view host, bool verify);

// Facts of a finished handshake.
struct TlsFacts {
  std::string protocol;  // "TLSv1_2", "TLSv1_3", ... or "unknown"
  std::string cipher;    // "TLS13_AES_128_GCM_SHA256", IANA name for TLS 1.2, or "unknown"
  std::string alpn;      // negotiated protocol, "" when none
};
TlsFacts handshake_facts(const ssl_st* ssl);

// The wire names of protocol versions and suites, from the library's numeric version and the
// suite's IANA name.
std::string_view protocol_name(int version);
std::string cipher_name(int version, const char* iana_name);

// True when the last failed handshake on this thread ended in a certificate verification failure.
bool verification_failed(const ssl_st* ssl);

}  // namespace qf::tls

#include "tls/client_config.hpp"

#include <array>
#include <climits>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/ip_address.hpp"

// The public root certificates (PEM), placed in the program at build time.
extern "C" const char qf_builtin_roots_begin[];
extern "C" const char qf_builtin_roots_end[];

namespace qf::tls {
namespace {

// ALPN lists in wire form (length-prefixed names).
constexpr std::string_view kAlpnAuto{"\x02h2\x08http/1.1", 12};
constexpr std::string_view kAlpnHttp1{"\x08http/1.1", 9};
constexpr std::string_view kAlpnHttp2{"\x02h2", 3};

std::string_view alpn_list(HttpVersionPreference preference) {
  switch (preference) {
    case HttpVersionPreference::http1: return kAlpnHttp1;
    case HttpVersionPreference::http2: return kAlpnHttp2;
    case HttpVersionPreference::automatic: break;
  }
  return kAlpnAuto;
}

// Accepts whatever chain the server shows; the handshake's signatures are still checked by the
// library, so the peer must hold the key of the certificate it presented.
int observe_server_certs(int, X509_STORE_CTX*) { return 1; }

// A client context for TLS 1.2 and 1.3; `alpn` empty offers no ALPN.
std::shared_ptr<ssl_ctx_st> make_context(bool verify, std::string_view alpn) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return nullptr;
  std::shared_ptr<ssl_ctx_st> ctx(raw, &SSL_CTX_free);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) return nullptr;
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  if (verify) {
    X509_STORE* roots = builtin_roots();
    if (!roots) return nullptr;
    SSL_CTX_set1_cert_store(raw, roots);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, &observe_server_certs);
  }
  if (!alpn.empty() && SSL_CTX_set_alpn_protos(raw, reinterpret_cast<const unsigned char*>(alpn.data()),
                              static_cast<unsigned>(alpn.size())) != 0)
    return nullptr;
  return ctx;
}

}  // namespace

x509_store_st* builtin_roots() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (!s) return s;
    const std::size_t size = static_cast<std::size_t>(qf_builtin_roots_end - qf_builtin_roots_begin);
    BIO* bio = BIO_new_mem_buf(qf_builtin_roots_begin, static_cast<int>(size));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(s, cert);
      X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
    return s;
  }();
  return store;
}

Result<TlsClientConfig> tls_client_config(bool verify, HttpVersionPreference preference,
                                          const std::optional<ClientIdentity>& identity) {
  if (!identity) {
    static std::once_flag once;
    static std::array<std::shared_ptr<ssl_ctx_st>, 6> shared;
    std::call_once(once, [] {
      for (int v = 0; v < 2; ++v)
        for (int p = 0; p < 3; ++p)
          shared[static_cast<std::size_t>(v * 3 + p)] = make_context(v == 1, alpn_list(static_cast<HttpVersionPreference>(p)));
    });
    auto ctx = shared[static_cast<std::size_t>((verify ? 3 : 0) + static_cast<int>(preference))];
    if (!ctx) return fail(ErrorCode::tls_handshake_failed);
    return TlsClientConfig(std::move(ctx), verify);
  }
  auto ctx = make_context(verify, alpn_list(preference));
  if (!ctx) return fail(ErrorCode::tls_handshake_failed);
  if (auto used = identity->use_in(ctx.get()); !used) return std::unexpected(used.error());
  return TlsClientConfig(std::move(ctx), verify);
}

bool is_server_name(std::string_view host) {
  if (IpAddress::parse(std::string(host))) return true;
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
    ++label;
  }
  return true;
}

ssl_ctx_st* inspection_context() {
  static const std::shared_ptr<ssl_ctx_st> ctx = make_context(false, {});
  return ctx.get();
}

Result<void> prepare_client(ssl_st* ssl, std::string_view host, bool verify) {
  const std::string name(host);
  if (IpAddress::parse(name)) {
    // An IP address is not sent as a server name; the certificate must name the address.
    if (verify && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1)
      return fail(ErrorCode::invalid_request);
    return {};
  }
  if (!is_server_name(host)) return fail(ErrorCode::invalid_request);
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return fail(ErrorCode::invalid_request);
  if (verify && SSL_set1_host(ssl, name.c_str()) != 1) return fail(ErrorCode::invalid_request);
  return {};
}

std::string_view protocol_name(int version) {
  switch (version) {
    case SSL2_VERSION: return "SSLv2";
    case SSL3_VERSION: return "SSLv3";
    case TLS1_VERSION: return "TLSv1_0";
    case TLS1_1_VERSION: return "TLSv1_1";
    case TLS1_2_VERSION: return "TLSv1_2";
    case TLS1_3_VERSION: return "TLSv1_3";
    case DTLS1_VERSION: return "DTLSv1_0";
    case DTLS1_2_VERSION: return "DTLSv1_2";
    default: return "unknown";
  }
}

std::string cipher_name(int version, const char* iana_name) {
  if (!iana_name || std::string_view(iana_name) == "(NONE)") return "unknown";
  std::string_view name(iana_name);
  if (version == TLS1_3_VERSION) {
    if (name.starts_with("TLS_")) name.remove_prefix(4);
    return "TLS13_" + std::string(name);
  }
  return std::string(name);
}

TlsFacts handshake_facts(const ssl_st* ssl) {
  TlsFacts facts;
  const int version = SSL_version(ssl);
  facts.protocol = protocol_name(version);
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  facts.cipher = cipher ? cipher_name(version, SSL_CIPHER_standard_name(cipher)) : "unknown";
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  if (alpn) facts.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  return facts;
}

bool verification_failed(const ssl_st* ssl) { return SSL_get_verify_result(ssl) != X509_V_OK; }

}  // namespace qf::tls

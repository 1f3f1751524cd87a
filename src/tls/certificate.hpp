// Client identities (certificate chain + private key from PEM) and the summary of one DER
// certificate shown by TLS inspection and the vault's certificate list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

// OpenSSL's own structure names, so that callers of this header need not include OpenSSL.
struct x509_st;
struct evp_pkey_st;
struct ssl_ctx_st;

namespace qf::tls {

// What a page sees of one certificate.
struct CertificateSummary {
  std::string subject;                    // "" when the certificate cannot be parsed
  std::string issuer;                     // "" when the certificate cannot be parsed
  std::optional<std::string> not_before;  // "YYYY-MM-DDTHH:MM:SSZ", absent when missing or unparsable
  std::optional<std::string> not_after;
  std::string sha256;  // 64 lower-case hex digits over the whole DER encoding

  friend bool operator==(const CertificateSummary&, const CertificateSummary&) = default;
};

// Summarises one DER certificate with a minimal walk of its structure (no full X.509 parse), so
// that even certificates a full parser would refuse are shown with whatever can be read.
CertificateSummary summarize_certificate(std::span<const std::uint8_t> der);

// A certificate chain (leaf first, 1 to 8 certificates) with the leaf's private key, ready to be
// presented in a TLS handshake. Copies share the same immutable OpenSSL objects.
class ClientIdentity {
 public:
  std::size_t chain_size() const;
  // The i-th certificate of the chain (0 = leaf); owned by this identity.
  x509_st* certificate(std::size_t i) const;
  std::span<const std::uint8_t> certificate_der(std::size_t i) const;
  // The leaf's private key; owned by this identity.
  evp_pkey_st* private_key() const;

  // Summary of the leaf certificate.
  CertificateSummary leaf_summary() const;

  // Makes `ctx` present this identity (leaf, intermediates and key); "client_certificate_invalid"
  // when the TLS library refuses it.
  Result<void> use_in(ssl_ctx_st* ctx) const;

 private:
  struct Parts;
  friend Result<ClientIdentity> parse_client_identity(std::string_view certificate_pem, std::string_view key_pem);
  explicit ClientIdentity(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}

  std::shared_ptr<const Parts> parts_;
};

inline constexpr std::size_t kMaxClientCertificates = 8;

// Parses PEM texts into an identity. The certificate text must hold 1 to 8 "CERTIFICATE" blocks
// (leaf first); the key text's first PKCS#1 ("RSA PRIVATE KEY"), SEC1 ("EC PRIVATE KEY") or
// PKCS#8 ("PRIVATE KEY") block is the key, which must be able to sign and must belong to the leaf.
// Text outside PEM blocks and blocks of other kinds are ignored. Any failure:
// "client_certificate_invalid".
Result<ClientIdentity> parse_client_identity(std::string_view certificate_pem, std::string_view key_pem);

}  // namespace qf::tls

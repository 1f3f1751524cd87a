#include "tls/certificate.hpp"

#include <climits>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace qf::tls {

struct ClientIdentity::Parts {
  std::vector<std::vector<std::uint8_t>> der;
  std::vector<X509*> chain;
  EVP_PKEY* key = nullptr;

  Parts() = default;
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  ~Parts() {
    for (X509* cert : chain) X509_free(cert);
    EVP_PKEY_free(key);
  }
};

namespace {

using Bytes = std::vector<std::uint8_t>;

struct PemBlock {
  std::string label;
  bool has_headers = false;  // e.g. "Proc-Type: 4,ENCRYPTED"
  Bytes data;
};

// Every PEM block of `text` in order; text between blocks is skipped. nullopt when a block is
// malformed (no end line, bad Base64).
std::optional<std::vector<PemBlock>> read_pem_blocks(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                &BIO_free);
  if (!bio) return std::nullopt;
  std::vector<PemBlock> blocks;
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const bool clean_end = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (!clean_end) return std::nullopt;
      return blocks;
    }
    blocks.push_back({name, header[0] != '\0', Bytes(data, data + length)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

X509* parse_certificate(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert && p != der.data() + der.size()) {  // trailing bytes after the certificate
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

// The DER structure and key type that each accepted PEM label carries.
struct KeyForm {
  std::string_view label;
  const char* structure;
  const char* key_type;
};
constexpr KeyForm kKeyForms[] = {
    {"RSA PRIVATE KEY", "type-specific", "RSA"},  // PKCS#1
    {"EC PRIVATE KEY", "type-specific", "EC"},    // SEC1
    {"PRIVATE KEY", "PrivateKeyInfo", nullptr},   // PKCS#8, any algorithm
};

EVP_PKEY* decode_key(const KeyForm& form, const Bytes& der) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", form.structure, form.key_type,
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!ctx) return nullptr;
  const unsigned char* p = der.data();
  std::size_t left = der.size();
  const bool ok = OSSL_DECODER_from_data(ctx, &p, &left) == 1 && left == 0;
  OSSL_DECODER_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

// True when `key` produces a signature: RSA, EC, EdDSA and the like, not X25519 or DH keys.
bool can_sign(EVP_PKEY* key) {
  static constexpr unsigned char kMessage[] = "client identity check";
  for (const char* digest : {"SHA256", static_cast<const char*>(nullptr)}) {  // EdDSA takes no digest
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) != 1) continue;
    std::size_t size = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &size, kMessage, sizeof kMessage) != 1) continue;
    Bytes signature(size);
    if (EVP_DigestSign(ctx.get(), signature.data(), &size, kMessage, sizeof kMessage) == 1) return true;
  }
  return false;
}

// The first PKCS#1, SEC1 or PKCS#8 key of the text; it alone is considered.
EVP_PKEY* first_private_key(const std::vector<PemBlock>& blocks) {
  for (const PemBlock& block : blocks) {
    for (const KeyForm& form : kKeyForms) {
      if (block.label != form.label) continue;
      return block.has_headers ? nullptr : decode_key(form, block.data);  // encrypted keys are not usable
    }
  }
  return nullptr;
}

}  // namespace

Result<ClientIdentity> parse_client_identity(std::string_view certificate_pem, std::string_view key_pem) {
  const auto invalid = [] {
    ERR_clear_error();
    return fail(ErrorCode::client_certificate_invalid);
  };
  auto cert_blocks = read_pem_blocks(certificate_pem);
  auto key_blocks = read_pem_blocks(key_pem);
  if (!cert_blocks || !key_blocks) return invalid();

  auto parts = std::make_shared<ClientIdentity::Parts>();
  for (PemBlock& block : *cert_blocks) {
    if (block.label != "CERTIFICATE") continue;
    if (parts->chain.size() == kMaxClientCertificates) return invalid();
    X509* cert = parse_certificate(block.data);
    if (!cert) return invalid();
    parts->chain.push_back(cert);
    parts->der.push_back(std::move(block.data));
  }
  if (parts->chain.empty()) return invalid();

  parts->key = first_private_key(*key_blocks);
  // A key that cannot sign, or that belongs to another certificate, could never authenticate.
  if (!parts->key || !can_sign(parts->key) || X509_check_private_key(parts->chain[0], parts->key) != 1) {
    return invalid();
  }
  ERR_clear_error();
  return ClientIdentity(std::move(parts));
}

std::size_t ClientIdentity::chain_size() const { return parts_->chain.size(); }

x509_st* ClientIdentity::certificate(std::size_t i) const { return parts_->chain.at(i); }

std::span<const std::uint8_t> ClientIdentity::certificate_der(std::size_t i) const { return parts_->der.at(i); }

evp_pkey_st* ClientIdentity::private_key() const { return parts_->key; }

CertificateSummary ClientIdentity::leaf_summary() const { return summarize_certificate(parts_->der.front()); }

Result<void> ClientIdentity::use_in(ssl_ctx_st* ctx) const {
  bool ok = SSL_CTX_use_certificate(ctx, parts_->chain[0]) == 1 && SSL_CTX_clear_chain_certs(ctx) == 1;
  for (std::size_t i = 1; ok && i < parts_->chain.size(); ++i) ok = SSL_CTX_add1_chain_cert(ctx, parts_->chain[i]) == 1;
  ok = ok && SSL_CTX_use_PrivateKey(ctx, parts_->key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  ERR_clear_error();
  if (!ok) return fail(ErrorCode::client_certificate_invalid);
  return {};
}

}  // namespace qf::tls

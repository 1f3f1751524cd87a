// The work of the ten vault routes, free of HTTP: each takes the store, the origin of the paired
// page (its site) and, for POST routes, the parsed JSON body, and answers the response document
// or an error. Each call blocks on file I/O (run it on the blocking pool) and holds the vault
// lock from loading the key to its last file operation. Bodies and names are checked before the
// vault is touched; a refused call changes nothing on disk.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "vault/records.hpp"
#include "vault/store.hpp"

namespace qf::vault {

inline constexpr std::size_t kMaxDocuments = 64;
inline constexpr std::size_t kMaxSecrets = 256;
inline constexpr std::size_t kMaxCertificates = 32;
inline constexpr std::size_t kMaxSecretValueBytes = 8192;
inline constexpr std::size_t kMaxPemBytes = 65536;

// GET /v1/vault/documents: {"documents":[{"name","revision","updatedAt"}...]} sorted by name.
Result<OrderedJson> list_documents(VaultStore& store, std::string_view origin);
// POST /v1/vault/document/read {"name"}: {"name","revision","updatedAt","data"}.
Result<std::string> read_document(VaultStore& store, std::string_view origin, const Json& body);
// POST /v1/vault/document/write {"name","baseRevision","data"}: {"revision"}.
Result<OrderedJson> write_document(VaultStore& store, std::string_view origin, const Json& body);
// POST /v1/vault/document/delete {"name","baseRevision"}.
Result<void> delete_document(VaultStore& store, std::string_view origin, const Json& body);

// GET /v1/vault/secrets: {"secrets":[{"name","hosts","updatedAt"}...]}; values never leave.
Result<OrderedJson> list_secrets(VaultStore& store, std::string_view origin);
// POST /v1/vault/secret/write {"name","value"?,"hosts"}.
Result<void> write_secret(VaultStore& store, std::string_view origin, const Json& body);
// POST /v1/vault/secret/delete {"name"}.
Result<void> delete_secret(VaultStore& store, std::string_view origin, const Json& body);

// GET /v1/vault/certificates: {"certificates":[{"name","hosts","subject","notAfter","updatedAt"}...]}.
Result<OrderedJson> list_certificates(VaultStore& store, std::string_view origin);
// POST /v1/vault/certificate/write {"name","hosts","certificatePem"?,"keyPem"?}.
Result<void> write_certificate(VaultStore& store, std::string_view origin, const Json& body);
// POST /v1/vault/certificate/delete {"name"}.
Result<void> delete_certificate(VaultStore& store, std::string_view origin, const Json& body);

// The site's secrets and certificates for outgoing requests, read under the vault lock.
Result<SecretMap> load_site_secrets(VaultStore& store, std::string_view origin);
Result<CertificateMap> load_site_certificates(VaultStore& store, std::string_view origin);

// A secret value: 1 to 8,192 bytes without C0 controls (tab included), DEL or C1 controls.
bool valid_secret_value(std::string_view value);

}  // namespace qf::vault

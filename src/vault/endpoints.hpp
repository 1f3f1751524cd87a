// The work of the ten vault routes, free of HTTP: each takes the store, the origin of the paired
// page (its site) and, for POST routes, its request record read from the parsed JSON body, and
// answers the response document or an error. Each call blocks on file I/O (run it on the blocking pool) and holds the vault
// lock from loading the key to its last file operation. Bodies and names are checked before the
// vault is touched; a refused call changes nothing on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Request records of the POST routes. Each is read from the parsed body by its `parse_*`
// function before any vault work, so a refused body never waits for the vault lock.
struct DocumentRead {
  std::string name;
};
struct DocumentWrite {
  std::string name;
  std::uint64_t base_revision = 0;
  std::string data;  // the exact JSON text of `data`
};
struct DocumentDelete {
  std::string name;
  std::uint64_t base_revision = 0;
};
struct SecretWrite {
  std::string name;
  std::optional<std::string> value;
  std::vector<std::string> hosts;  // normalised
};
// The name of a secret or certificate to delete.
struct EntryName {
  std::string name;
};
struct CertificateWrite {
  std::string name;
  std::vector<std::string> hosts;  // normalised
  std::optional<std::string> certificate_pem;
  std::optional<std::string> key_pem;
};

Result<DocumentRead> parse_document_read(const Json& body);
// {"name","baseRevision","data"}; `data` must have been kept verbatim by the JSON reader
// (parse_json_strict with the member "data").
Result<DocumentWrite> parse_document_write(const Json& body);
Result<DocumentDelete> parse_document_delete(const Json& body);
Result<SecretWrite> parse_secret_write(const Json& body);
Result<EntryName> parse_entry_name(const Json& body);
Result<CertificateWrite> parse_certificate_write(const Json& body);

// GET /v1/vault/documents: {"documents":[{"name","revision","updatedAt"}...]} sorted by name.
Result<OrderedJson> list_documents(VaultStore& store, std::string_view origin);
// POST /v1/vault/document/read: {"name","revision","updatedAt","data"}, `data` as stored.
Result<std::string> read_document(VaultStore& store, std::string_view origin, const DocumentRead& request);
// POST /v1/vault/document/write: {"revision"}.
Result<OrderedJson> write_document(VaultStore& store, std::string_view origin, const DocumentWrite& request);
// POST /v1/vault/document/delete.
Result<void> delete_document(VaultStore& store, std::string_view origin, const DocumentDelete& request);

// GET /v1/vault/secrets: {"secrets":[{"name","hosts","updatedAt"}...]}; values never leave.
Result<OrderedJson> list_secrets(VaultStore& store, std::string_view origin);
// POST /v1/vault/secret/write.
Result<void> write_secret(VaultStore& store, std::string_view origin, SecretWrite request);
// POST /v1/vault/secret/delete.
Result<void> delete_secret(VaultStore& store, std::string_view origin, const EntryName& request);

// GET /v1/vault/certificates: {"certificates":[{"name","hosts","subject","notAfter","updatedAt"}...]}.
Result<OrderedJson> list_certificates(VaultStore& store, std::string_view origin);
// POST /v1/vault/certificate/write.
Result<void> write_certificate(VaultStore& store, std::string_view origin, CertificateWrite request);
// POST /v1/vault/certificate/delete.
Result<void> delete_certificate(VaultStore& store, std::string_view origin, const EntryName& request);

// Each POST route in one call: its record read from `body`, then its work.
Result<std::string> read_document(VaultStore& store, std::string_view origin, const Json& body);
Result<OrderedJson> write_document(VaultStore& store, std::string_view origin, const Json& body);
Result<void> delete_document(VaultStore& store, std::string_view origin, const Json& body);
Result<void> write_secret(VaultStore& store, std::string_view origin, const Json& body);
Result<void> delete_secret(VaultStore& store, std::string_view origin, const Json& body);
Result<void> write_certificate(VaultStore& store, std::string_view origin, const Json& body);
Result<void> delete_certificate(VaultStore& store, std::string_view origin, const Json& body);

// The site's secrets and certificates for outgoing requests, read under the vault lock.
Result<SecretMap> load_site_secrets(VaultStore& store, std::string_view origin);
Result<CertificateMap> load_site_certificates(VaultStore& store, std::string_view origin);

// A secret value: 1 to 8,192 bytes without C0 controls (tab included), DEL or C1 controls.
bool valid_secret_value(std::string_view value);

}  // namespace qf::vault

// The vault's storage: the vault key and its protection, the encrypted record files of each site
// and their atomic replacement. Everything here blocks on file I/O; callers run it on the
// blocking pool and hold the vault lock for the whole of one operation, from `load_key` to the
// last file operation, so read-check-write sequences are serialised across all sites.
//
// Layout under the vault directory:
//   key.dpapi                    the vault key, sealed by the user's key protector
//   .lock                        advisory lock file shared with other processes using the vault
//   <SiteId>/origin.qfvt         kind "origin": the site's origin text
//   <SiteId>/secrets.qfvt        kind "secrets": name -> SecretRecord
//   <SiteId>/certificates.qfvt   kind "certificates": name -> CertificateRecord
//   <SiteId>/doc-<name>.qfvt     kind "doc": one StoredDocument
//   .tmp-<uuid>                  transient file of an atomic write; never read
// SiteId is the lower-case hex SHA-256 of the origin text.
//
// Record file: "QFVT", version byte 1, 12-byte nonce, AES-256-GCM ciphertext, 16-byte tag (the
// plaintext + 33 bytes). The associated data binds the record label, the SiteId, the kind and the
// document name, so a file copied to another site, document or kind fails authentication.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "crypto/aead.hpp"
#include "platform/key_protector.hpp"
#include "vault/records.hpp"

namespace qf::vault {

// Identifies the record format in every record's associated data. Never changes once files exist.
inline constexpr std::string_view kRecordLabel = "Quillforge vault v1";
static_assert(kRecordLabel.size() == 19);
// Binds the sealed key file to this product, purpose and key format. Never changes either.
inline constexpr std::string_view kKeyEntropyLabel = "Quillforge Local Agent vault key v1";
static_assert(kKeyEntropyLabel.size() == 35);

inline constexpr std::string_view kKeyFileName = "key.dpapi";
inline constexpr std::string_view kLockFileName = ".lock";
inline constexpr std::string_view kRecordMagic = "QFVT";
inline constexpr std::uint8_t kRecordVersion = 1;
inline constexpr std::size_t kRecordHeaderBytes = 4 + 1 + crypto::kAeadNonceBytes;                 // 17
inline constexpr std::size_t kRecordOverheadBytes = kRecordHeaderBytes + crypto::kAeadTagBytes;     // 33
// A stored document's JSON ({revision, updatedAt, data}) may not be larger than this.
inline constexpr std::size_t kMaxStoredDocumentBytes = 1572864;

using VaultKey = crypto::SecretBytes<32>;

enum class RecordKind { origin, doc, secrets, certificates };
std::string_view record_kind_text(RecordKind kind);

struct StoredDocument {
  std::uint64_t revision = 0;  // 1 for a new document, +1 per accepted write
  std::string updated_at;
  std::string data;  // the stored JSON value, exactly as the page wrote it
};

// A resolved site: its directory and SiteId.
struct Site {
  std::filesystem::path dir;
  std::string id;  // 64 lower-case hex digits
};

// Document names: 1 to 64 characters, the first a-z or 0-9, the rest a-z, 0-9, ".", "_", "-".
bool valid_document_name(std::string_view name);

// The SiteId of an origin.
std::string site_id(std::string_view origin);

// The JSON of stored records, as the secrets and certificates files hold them, and back: readers
// take the members they know in any order and ignore the rest; nullopt for a wrong shape.
OrderedJson records_json(const SecretMap& secrets);
OrderedJson records_json(const CertificateMap& certificates);
std::optional<SecretRecord> secret_record_from_json(const Json& value);
std::optional<CertificateRecord> certificate_record_from_json(const Json& value);

// Bytes of a document's stored JSON ({"revision","updatedAt","data"}), before sealing.
std::string stored_document_text(const StoredDocument& document);

class VaultStore {
 public:
  // Guard of the vault lock; every operation but the pure ones takes it as proof. Besides the
  // store's mutex it holds an exclusive flock on the vault directory's lock file, so another
  // process working on the same vault (a command-line import, say) never interleaves its writes.
  class Lock {
   public:
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&&) = delete;
    ~Lock();

   private:
    friend class VaultStore;
    Lock(std::unique_lock<std::mutex> held, std::intptr_t fd) : lock_(std::move(held)), fd_(fd) {}
    std::unique_lock<std::mutex> lock_;
    std::intptr_t fd_ = -1;  // the locked file (platform/file_lock.hpp); -1 when the directory could not be locked
  };

  // `dir` absent: every operation answers "vault_unavailable". Nothing is touched until the
  // first operation. `clock` must outlive the store.
  VaultStore(std::optional<std::filesystem::path> dir, const Clock& clock,
             std::unique_ptr<platform::KeyProtector> protector);
  VaultStore(const VaultStore&) = delete;
  VaultStore& operator=(const VaultStore&) = delete;

  const std::optional<std::filesystem::path>& directory() const { return dir_; }

  // Takes the mutex, then the lock file (creating the vault directory when needed). When the file
  // cannot be locked, `load_key` answers "vault_unavailable".
  Lock lock();

  // The vault key, cached after the first success. A missing key file is replaced by a new key
  // only while no site directory holds record files; a key file that cannot be unprotected is
  // "vault_key_unavailable" and is never overwritten.
  Result<VaultKey> load_key(const Lock& lock);

  // The site directory of `origin`; creates it and its origin record on first use.
  Result<Site> site_dir(const Lock& lock, const VaultKey& key, std::string_view origin);

  Result<std::optional<StoredDocument>> read_document(const Lock& lock, const VaultKey& key, const Site& site,
                                                      std::string_view name);
  // "request_too_large" when the serialised document exceeds kMaxStoredDocumentBytes.
  Result<void> write_document(const Lock& lock, const VaultKey& key, const Site& site, std::string_view name,
                              const StoredDocument& document);
  Result<void> delete_document(const Lock& lock, const Site& site, std::string_view name);
  // Names of the site's document files, in directory order.
  Result<std::vector<std::string>> list_document_names(const Lock& lock, const Site& site);

  Result<SecretMap> load_secrets(const Lock& lock, const VaultKey& key, const Site& site);
  Result<void> save_secrets(const Lock& lock, const VaultKey& key, const Site& site, const SecretMap& secrets);
  Result<CertificateMap> load_certificates(const Lock& lock, const VaultKey& key, const Site& site);
  Result<void> save_certificates(const Lock& lock, const VaultKey& key, const Site& site,
                                 const CertificateMap& certificates);

  // Record file bytes of `plaintext` under a fresh nonce.
  static Result<Bytes> seal(const VaultKey& key, std::string_view site_id, RecordKind kind, std::string_view name,
                            std::span<const std::uint8_t> plaintext);
  // Seals with the given nonce (fixed nonces only in tests).
  static Result<Bytes> seal_with_nonce(const VaultKey& key, std::span<const std::uint8_t, 12> nonce,
                                       std::string_view site_id, RecordKind kind, std::string_view name,
                                       std::span<const std::uint8_t> plaintext);
  // The plaintext of the record file at `path`; nullopt when there is no such file.
  static Result<std::optional<Bytes>> open(const VaultKey& key, std::string_view site_id, RecordKind kind,
                                           std::string_view name, const std::filesystem::path& path);
  // Replaces `path` durably and atomically (temporary file, fsync, rename, fsync of the directory).
  static Result<void> atomic_write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

  // The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
  std::string now_timestamp() const;

 private:
  Result<std::optional<VaultKey>> read_key_file(const std::filesystem::path& path);
  Result<void> check_no_orphaned_records() const;
  Result<void> save_map(const VaultKey& key, const Site& site, RecordKind kind, const OrderedJson& map);

  const std::optional<std::filesystem::path> dir_;
  const Clock& clock_;
  std::unique_ptr<platform::KeyProtector> protector_;
  std::mutex mu_;
  std::optional<VaultKey> key_;  // guarded by mu_
};

}  // namespace qf::vault

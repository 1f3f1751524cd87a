#include "vault/store.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/durable_file.hpp"
#include "platform/file_lock.hpp"

namespace qf::vault {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDocPrefix = "doc-";
constexpr std::string_view kRecordSuffix = ".qfvt";
constexpr std::string_view kOriginFile = "origin.qfvt";
constexpr std::string_view kSecretsFile = "secrets.qfvt";
constexpr std::string_view kCertificatesFile = "certificates.qfvt";

std::string document_file(std::string_view name) {
  return std::string(kDocPrefix).append(name).append(kRecordSuffix);
}

Bytes associated_data(std::string_view site, RecordKind kind, std::string_view name) {
  std::string aad;
  aad.reserve(kRecordLabel.size() + site.size() + name.size() + 16);
  aad.append(kRecordLabel).push_back('\0');
  aad.append(site).push_back('\0');
  aad.append(record_kind_text(kind)).push_back('\0');
  aad.append(name);
  return Bytes(aad.begin(), aad.end());
}

// Parses a record's JSON plaintext; nullopt when it is not JSON.
std::optional<Json> parse_plaintext(std::span<const std::uint8_t> plaintext) {
  Json value = Json::parse(plaintext.begin(), plaintext.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Readers take the members they know, in any order, and ignore the rest.
const Json* member(const Json& object, std::string_view key, Json::value_t type) {
  auto it = object.find(key);
  if (it == object.end() || it->type() != type) return nullptr;
  return &*it;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  auto* v = member(object, key, Json::value_t::string);
  return v ? std::optional(v->get<std::string>()) : std::nullopt;
}

std::optional<std::vector<std::string>> string_list_member(const Json& object, std::string_view key) {
  auto* v = member(object, key, Json::value_t::array);
  if (!v) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<SecretRecord> secret_record_from_json(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto value = string_member(v, "value");
  auto hosts = string_list_member(v, "hosts");
  auto updated = string_member(v, "updatedAt");
  if (!value || !hosts || !updated) return std::nullopt;
  return SecretRecord{std::move(*value), std::move(*hosts), std::move(*updated)};
}

std::optional<CertificateRecord> certificate_record_from_json(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto cert = string_member(v, "certificatePem");
  auto key = string_member(v, "keyPem");
  auto hosts = string_list_member(v, "hosts");
  auto subject = string_member(v, "subject");
  auto updated = string_member(v, "updatedAt");
  auto not_after = v.find("notAfter");
  if (!cert || !key || !hosts || !subject || !updated || not_after == v.end() ||
      !(not_after->is_string() || not_after->is_null()))
    return std::nullopt;
  std::optional<std::string> end;
  if (not_after->is_string()) end = not_after->get<std::string>();
  return CertificateRecord{std::move(*cert), std::move(*key), std::move(*hosts), std::move(*subject), std::move(end),
                           std::move(*updated)};
}

namespace {

// Reads a name -> record map; an absent file is an empty map, anything malformed is corrupt.
template <class Map, class Convert>
Result<Map> map_from_plaintext(const std::optional<Bytes>& plaintext, Convert convert) {
  Map out;
  if (!plaintext) return out;
  auto json = parse_plaintext(*plaintext);
  if (!json || !json->is_object()) return fail(ErrorCode::vault_corrupt);
  for (auto it = json->begin(); it != json->end(); ++it) {
    auto record = convert(it.value());
    if (!record) return fail(ErrorCode::vault_corrupt);
    out.insert_or_assign(it.key(), std::move(*record));
  }
  return out;
}

OrderedJson hosts_json(const std::vector<std::string>& hosts) {
  OrderedJson list = OrderedJson::array();
  for (const auto& h : hosts) list.push_back(h);
  return list;
}

Result<void> from_write(platform::WriteOutcome outcome) {
  if (outcome != platform::WriteOutcome::written) return fail(ErrorCode::vault_unavailable);
  return {};
}

}  // namespace

std::string_view record_kind_text(RecordKind kind) {
  switch (kind) {
    case RecordKind::origin:
      return "origin";
    case RecordKind::doc:
      return "doc";
    case RecordKind::secrets:
      return "secrets";
    case RecordKind::certificates:
      return "certificates";
  }
  return "";
}

bool valid_document_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return lower_or_digit(c) || c == '.' || c == '_' || c == '-'; });
}

std::string site_id(std::string_view origin) { return hex_lower(sha256(origin)); }

VaultStore::VaultStore(std::optional<fs::path> dir, const Clock& clock,
                       std::unique_ptr<platform::KeyProtector> protector)
    : dir_(std::move(dir)), clock_(clock), protector_(std::move(protector)) {}

VaultStore::Lock::Lock(Lock&& other) noexcept
    : lock_(std::move(other.lock_)), fd_(std::exchange(other.fd_, platform::kNoFileLock)) {}

VaultStore::Lock::~Lock() {
  platform::unlock_file(fd_);  // releases the file lock before the mutex
}

VaultStore::Lock VaultStore::lock() {
  std::unique_lock<std::mutex> held(mu_);
  platform::FileLockHandle fd = platform::kNoFileLock;
  if (dir_ && platform::create_directories_durably(*dir_)) fd = platform::lock_file(*dir_ / kLockFileName);
  return Lock(std::move(held), fd);
}

std::string VaultStore::now_timestamp() const { return format_rfc3339(clock_.wall()); }

// --- key ---

Result<VaultKey> VaultStore::load_key(const Lock& lock) {
  if (!dir_ || lock.fd_ < 0) return fail(ErrorCode::vault_unavailable);
  if (key_) return *key_;
  if (!platform::create_directories_durably(*dir_)) return fail(ErrorCode::vault_unavailable);
  const fs::path key_path = *dir_ / kKeyFileName;

  // Two rounds: if another writer creates the key file between our check and our write, the
  // second round reads theirs instead of replacing it.
  for (int round = 0; round < 2; ++round) {
    auto existing = read_key_file(key_path);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
      key_ = std::move(**existing);
      return *key_;
    }
    if (auto guard = check_no_orphaned_records(); !guard) return std::unexpected(guard.error());

    VaultKey fresh;
    if (!random_bytes(fresh.mutable_view())) return fail(ErrorCode::vault_key_unavailable);
    auto sealed = protector_->protect(fresh.view(), kKeyEntropyLabel);
    if (!sealed) return std::unexpected(sealed.error());
    auto written = platform::write_file_durably(key_path, *sealed, platform::Placement::create_new);
    if (written == platform::WriteOutcome::failed) return fail(ErrorCode::vault_unavailable);
    if (written == platform::WriteOutcome::written) {
      key_ = fresh;
      return *key_;
    }
  }
  return fail(ErrorCode::vault_unavailable);
}

Result<std::optional<VaultKey>> VaultStore::read_key_file(const fs::path& path) {
  Bytes blob;
  switch (platform::read_regular_file(path, blob)) {
    case platform::ReadOutcome::missing:
      return std::optional<VaultKey>();
    case platform::ReadOutcome::too_large:
    case platform::ReadOutcome::failed:
      return fail(ErrorCode::vault_unavailable);
    case platform::ReadOutcome::read:
      break;
  }
  auto opened = protector_->unprotect(blob, kKeyEntropyLabel);
  if (!opened || opened->size() != 32) {
    if (opened) crypto::wipe(*opened);
    return fail(ErrorCode::vault_key_unavailable);
  }
  VaultKey key(std::span<const std::uint8_t, 32>(opened->data(), 32));
  crypto::wipe(*opened);
  return std::optional<VaultKey>(key);
}

// A missing key file next to existing records means the key was lost: making a new one would
// silently orphan every record, so refuse instead.
Result<void> VaultStore::check_no_orphaned_records() const {
  std::error_code ec;
  fs::directory_iterator sites(*dir_, ec), end;
  for (; !ec && sites != end; sites.increment(ec)) {
    auto status = sites->symlink_status(ec);
    if (ec) break;
    if (!fs::is_directory(status)) continue;
    fs::directory_iterator files(sites->path(), ec);
    for (; !ec && files != end; files.increment(ec)) {
      if (files->path().extension() == kRecordSuffix) return fail(ErrorCode::vault_key_unavailable);
    }
    if (ec) break;
  }
  if (ec) return fail(ErrorCode::vault_unavailable);
  return {};
}

// --- sites ---

Result<Site> VaultStore::site_dir(const Lock&, const VaultKey& key, std::string_view origin) {
  if (!dir_) return fail(ErrorCode::vault_unavailable);
  Site site{*dir_ / site_id(origin), site_id(origin)};
  if (!platform::create_directories_durably(site.dir)) return fail(ErrorCode::vault_unavailable);
  const fs::path origin_path = site.dir / kOriginFile;
  std::error_code missing;
  if (!fs::exists(origin_path, missing)) {
    auto sealed = seal(key, site.id, RecordKind::origin, "", crypto::as_bytes(origin));
    if (!sealed) return std::unexpected(sealed.error());
    if (auto written = atomic_write(origin_path, *sealed); !written) return std::unexpected(written.error());
  }
  return site;
}

// --- documents ---

// Written member by member; `data` is the exact text it was given.
std::string stored_document_text(const StoredDocument& document) {
  return R"({"revision":)" + std::to_string(document.revision) + R"(,"updatedAt":)" +
         dump_json(Json(document.updated_at)) + R"(,"data":)" + document.data + "}";
}

Result<std::optional<StoredDocument>> VaultStore::read_document(const Lock&, const VaultKey& key, const Site& site,
                                                                std::string_view name) {
  auto plaintext = open(key, site.id, RecordKind::doc, name, site.dir / document_file(name));
  if (!plaintext) return std::unexpected(plaintext.error());
  if (!*plaintext) return std::optional<StoredDocument>();
  const auto& bytes = **plaintext;
  // One pass over the whole record, whatever the order of its members: `data` is checked but
  // kept as the exact text it was written as.
  std::optional<std::string_view> data;
  auto json = parse_json_strict(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "data",
                                data);
  if (!json || !json->is_object() || !data) return fail(ErrorCode::vault_corrupt);
  auto revision = json->find("revision");
  auto updated = string_member(*json, "updatedAt");
  if (revision == json->end() || !revision->is_number_unsigned() || revision->get<std::uint64_t>() == 0 || !updated)
    return fail(ErrorCode::vault_corrupt);
  return std::optional<StoredDocument>(
      StoredDocument{revision->get<std::uint64_t>(), std::move(*updated), std::string(*data)});
}

Result<void> VaultStore::write_document(const Lock&, const VaultKey& key, const Site& site, std::string_view name,
                                        const StoredDocument& document) {
  std::string text = stored_document_text(document);
  if (text.size() > kMaxStoredDocumentBytes) return fail(ErrorCode::request_too_large);
  auto sealed = seal(key, site.id, RecordKind::doc, name, crypto::as_bytes(text));
  if (!sealed) return std::unexpected(sealed.error());
  return atomic_write(site.dir / document_file(name), *sealed);
}

Result<void> VaultStore::delete_document(const Lock&, const Site& site, std::string_view name) {
  std::error_code ec;
  if (!fs::remove(site.dir / document_file(name), ec) || !platform::sync_directory(site.dir))
    return fail(ErrorCode::vault_unavailable);
  return {};
}

Result<std::vector<std::string>> VaultStore::list_document_names(const Lock&, const Site& site) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(site.dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (file.size() <= kDocPrefix.size() + kRecordSuffix.size() || !file.starts_with(kDocPrefix) ||
        !file.ends_with(kRecordSuffix))
      continue;
    std::string name = file.substr(kDocPrefix.size(), file.size() - kDocPrefix.size() - kRecordSuffix.size());
    // The name rule admits ASCII only, so a name that passes is valid UTF-8 as well.
    if (valid_document_name(name)) names.push_back(std::move(name));
  }
  if (ec) return fail(ErrorCode::vault_unavailable);
  return names;
}

// --- secrets and certificates ---

Result<SecretMap> VaultStore::load_secrets(const Lock&, const VaultKey& key, const Site& site) {
  auto plaintext = open(key, site.id, RecordKind::secrets, "", site.dir / kSecretsFile);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto map = map_from_plaintext<SecretMap>(*plaintext, secret_record_from_json);
  if (*plaintext) crypto::wipe(**plaintext);
  return map;
}

OrderedJson records_json(const SecretMap& secrets) {
  OrderedJson map = OrderedJson::object();
  for (const auto& [name, s] : secrets)
    map[name] = OrderedJson{{"value", s.value}, {"hosts", hosts_json(s.hosts)}, {"updatedAt", s.updated_at}};
  return map;
}

OrderedJson records_json(const CertificateMap& certificates) {
  OrderedJson map = OrderedJson::object();
  for (const auto& [name, c] : certificates) {
    OrderedJson entry;
    entry["certificatePem"] = c.certificate_pem;
    entry["keyPem"] = c.key_pem;
    entry["hosts"] = hosts_json(c.hosts);
    entry["subject"] = c.subject;
    entry["notAfter"] = c.not_after ? OrderedJson(*c.not_after) : OrderedJson(nullptr);
    entry["updatedAt"] = c.updated_at;
    map[name] = std::move(entry);
  }
  return map;
}

Result<void> VaultStore::save_secrets(const Lock&, const VaultKey& key, const Site& site, const SecretMap& secrets) {
  return save_map(key, site, RecordKind::secrets, records_json(secrets));
}

Result<CertificateMap> VaultStore::load_certificates(const Lock&, const VaultKey& key, const Site& site) {
  auto plaintext = open(key, site.id, RecordKind::certificates, "", site.dir / kCertificatesFile);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto map = map_from_plaintext<CertificateMap>(*plaintext, certificate_record_from_json);
  if (*plaintext) crypto::wipe(**plaintext);
  return map;
}

Result<void> VaultStore::save_certificates(const Lock&, const VaultKey& key, const Site& site,
                                           const CertificateMap& certificates) {
  return save_map(key, site, RecordKind::certificates, records_json(certificates));
}

Result<void> VaultStore::save_map(const VaultKey& key, const Site& site, RecordKind kind, const OrderedJson& map) {
  std::string text;
  try {
    // Strict serialisation: a string that is not UTF-8 is a fault, not something to alter.
    text = map.dump();
  } catch (const std::exception&) {
    return fail(ErrorCode::vault_corrupt);
  }
  auto sealed = seal(key, site.id, kind, "", crypto::as_bytes(text));
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!sealed) return std::unexpected(sealed.error());
  return atomic_write(site.dir / (kind == RecordKind::secrets ? kSecretsFile : kCertificatesFile), *sealed);
}

// --- record files ---

Result<Bytes> VaultStore::seal(const VaultKey& key, std::string_view site_id, RecordKind kind, std::string_view name,
                               std::span<const std::uint8_t> plaintext) {
  std::array<std::uint8_t, crypto::kAeadNonceBytes> nonce{};
  if (!random_bytes(nonce)) return fail(ErrorCode::vault_corrupt);
  return seal_with_nonce(key, nonce, site_id, kind, name, plaintext);
}

Result<Bytes> VaultStore::seal_with_nonce(const VaultKey& key, std::span<const std::uint8_t, 12> nonce,
                                          std::string_view site_id, RecordKind kind, std::string_view name,
                                          std::span<const std::uint8_t> plaintext) {
  auto sealed = crypto::aes256gcm_seal(key.view(), nonce, associated_data(site_id, kind, name), plaintext);
  if (!sealed) return fail(ErrorCode::vault_corrupt);
  Bytes out;
  out.reserve(kRecordHeaderBytes + sealed->size());
  out.insert(out.end(), kRecordMagic.begin(), kRecordMagic.end());
  out.push_back(kRecordVersion);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<std::optional<Bytes>> VaultStore::open(const VaultKey& key, std::string_view site_id, RecordKind kind,
                                              std::string_view name, const fs::path& path) {
  Bytes file;
  switch (platform::read_regular_file(path, file)) {
    case platform::ReadOutcome::missing:
      return std::optional<Bytes>();
    case platform::ReadOutcome::too_large:
    case platform::ReadOutcome::failed:
      return fail(ErrorCode::vault_unavailable);
    case platform::ReadOutcome::read:
      break;
  }
  if (file.size() < kRecordOverheadBytes || !std::equal(kRecordMagic.begin(), kRecordMagic.end(), file.begin()) ||
      file[kRecordMagic.size()] != kRecordVersion)
    return fail(ErrorCode::vault_corrupt);
  auto nonce = std::span<const std::uint8_t>(file).subspan(kRecordMagic.size() + 1).first<crypto::kAeadNonceBytes>();
  auto opened = crypto::aes256gcm_open(key.view(), nonce, associated_data(site_id, kind, name),
                                       std::span<const std::uint8_t>(file).subspan(kRecordHeaderBytes));
  if (!opened) return fail(ErrorCode::vault_corrupt);
  return std::optional<Bytes>(std::move(*opened));
}

Result<void> VaultStore::atomic_write(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return from_write(platform::write_file_durably(path, bytes, platform::Placement::replace));
}

}  // namespace qf::vault

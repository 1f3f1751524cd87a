#include "vault/transfer.hpp"

#include <algorithm>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include <argon2.h>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "crypto/aead.hpp"
#include "platform/durable_file.hpp"
#include "secrets/references.hpp"
#include "tls/certificate.hpp"
#include "url/url.hpp"
#include "vault/endpoints.hpp"

namespace qf::vault::transfer {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kBundleFormat = "quillforge-vault-export";
constexpr std::size_t kMaxSites = 64;
constexpr std::size_t kSaltBytes = 16;

using FileKey = crypto::SecretBytes<32>;

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + static_cast<std::size_t>(i)];
  return v;
}

std::optional<FileKey> derive_key(std::string_view password, const KdfParams& p, std::span<const std::uint8_t> salt) {
  FileKey key;
  auto out = key.mutable_view();
  if (argon2id_hash_raw(p.iterations, p.memory_kib, p.parallelism, password.data(), password.size(), salt.data(),
                        salt.size(), out.data(), out.size()) != ARGON2_OK)
    return std::nullopt;
  return key;
}

bool params_acceptable(const KdfParams& p) {
  return p.memory_kib <= kMaxMemoryKib && p.memory_kib >= 8 &&
         static_cast<std::uint64_t>(p.memory_kib) >= 8ull * p.parallelism && p.iterations >= 1 &&
         p.iterations <= kMaxIterations && p.parallelism >= 1 && p.parallelism <= kMaxParallelism;
}

// The bundle's bytes: header checks ("transfer_file_invalid"), then key derivation and
// authentication ("transfer_password_invalid").
Result<Bytes> open_plaintext(std::string_view password, std::span<const std::uint8_t> file) {
  if (password.empty() || password.size() > kMaxPasswordBytes) return fail(ErrorCode::transfer_password_invalid);
  if (file.size() < kHeaderBytes || !std::equal(kMagic.begin(), kMagic.end(), file.begin()) ||
      file[kMagic.size()] != kFormatVersion)
    return fail(ErrorCode::transfer_file_invalid);
  const KdfParams params{get_u32(file, 6), get_u32(file, 10), get_u32(file, 14)};
  if (!params_acceptable(params)) return fail(ErrorCode::transfer_file_invalid);
  auto key = derive_key(password, params, file.subspan(18, kSaltBytes));
  if (!key) return fail(ErrorCode::transfer_password_invalid);
  auto opened = crypto::aes256gcm_open(key->view(), file.subspan(kAuthenticatedHeaderBytes).first<12>(),
                                       file.first(kAuthenticatedHeaderBytes), file.subspan(kHeaderBytes));
  if (!opened) return fail(ErrorCode::transfer_password_invalid);
  return std::move(*opened);
}

void wipe_text(std::string& text) {
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

// --- reading the bundle ---

struct BundleDocument {
  std::string name;
  std::string data;  // the exact text of its JSON value
};

struct BundleSite {
  std::string origin;
  std::vector<BundleDocument> documents;
  SecretMap secrets;
  CertificateMap certificates;
};

Json* typed(Json& object, std::string_view key, bool (Json::*is)() const noexcept) {
  auto it = object.find(key);
  return it != object.end() && ((*it).*is)() ? &*it : nullptr;
}

bool hosts_normalised(const std::vector<std::string>& hosts) {
  auto normalised = secrets::normalize_hosts(hosts);
  return normalised && *normalised == hosts;
}

// What the bundle's reader builds: the members it reads, each list and map no longer than its limit
// allows, and each document's data as its exact text, nested no deeper than the document itself
// may be. Unknown members are checked as JSON but not built.
const JsonShape& bundle_shape() {
  using Kind = JsonShape::Kind;
  static const JsonShape scalar{Kind::scalar};
  static const JsonShape hosts{Kind::array, {}, &scalar, secrets::kMaxHostPatterns};
  static const JsonShape secret{Kind::object, {{"value", &scalar}, {"hosts", &hosts}, {"updatedAt", &scalar}}};
  static const JsonShape certificate{Kind::object,
                                     {{"certificatePem", &scalar},
                                      {"keyPem", &scalar},
                                      {"hosts", &hosts},
                                      {"subject", &scalar},
                                      {"notAfter", &scalar},
                                      {"updatedAt", &scalar}}};
  static const JsonShape data{Kind::text, {}, nullptr, kMaxStoredDocumentBytes};
  static const JsonShape document{Kind::object, {{"name", &scalar}, {"updatedAt", &scalar}, {"data", &data}}};
  static const JsonShape documents{Kind::array, {}, &document, kMaxDocuments};
  static const JsonShape secret_map{Kind::object, {}, &secret, kMaxSecrets};
  static const JsonShape certificate_map{Kind::object, {}, &certificate, kMaxCertificates};
  static const JsonShape site{Kind::object,
                              {{"origin", &scalar},
                               {"documents", &documents},
                               {"secrets", &secret_map},
                               {"certificates", &certificate_map}}};
  static const JsonShape sites{Kind::array, {}, &site, kMaxSites};
  static const JsonShape bundle{
      Kind::object, {{"format", &scalar}, {"version", &scalar}, {"createdAt", &scalar}, {"sites", &sites}}};
  return bundle;
}

std::optional<BundleSite> read_site(Json& v) {
  if (!v.is_object()) return std::nullopt;
  const Json* origin = typed(v, "origin", &Json::is_string);
  Json* documents = typed(v, "documents", &Json::is_array);
  const Json* secret_map = typed(v, "secrets", &Json::is_object);
  const Json* certificate_map = typed(v, "certificates", &Json::is_object);
  if (!origin || !documents || !secret_map || !certificate_map) return std::nullopt;
  BundleSite site;
  site.origin = origin->get<std::string>();
  if (url::exact_origin_error(site.origin)) return std::nullopt;

  std::set<std::string, std::less<>> names;
  for (auto& d : *documents) {
    if (!d.is_object()) return std::nullopt;
    const Json* name = typed(d, "name", &Json::is_string);
    auto data = d.find("data");
    if (!name || !typed(d, "updatedAt", &Json::is_string) || data == d.end() || !data->is_binary() ||
        !valid_document_name(name->get_ref<const std::string&>()) || !names.insert(name->get<std::string>()).second)
      return std::nullopt;
    const auto& text = data->get_binary();
    site.documents.push_back({name->get<std::string>(), std::string(text.begin(), text.end())});
    *data = nullptr;  // one copy of the text at a time
  }
  for (const auto& [name, record] : secret_map->items()) {
    auto secret = secret_record_from_json(record);
    if (!secret || !secrets::valid_secret_name(name) || !valid_secret_value(secret->value) ||
        !hosts_normalised(secret->hosts))
      return std::nullopt;
    site.secrets.emplace(name, std::move(*secret));
  }
  for (const auto& [name, record] : certificate_map->items()) {
    auto certificate = certificate_record_from_json(record);
    if (!certificate || !secrets::valid_secret_name(name) || certificate->certificate_pem.size() > kMaxPemBytes ||
        certificate->key_pem.size() > kMaxPemBytes || !hosts_normalised(certificate->hosts) ||
        !tls::parse_client_identity(certificate->certificate_pem, certificate->key_pem))
      return std::nullopt;
    site.certificates.emplace(name, std::move(*certificate));
  }
  return site;
}

Result<std::vector<BundleSite>> read_bundle(std::string_view text) {
  auto parsed = parse_json_shaped(text, bundle_shape());
  if (!parsed || !parsed->is_object()) return fail(ErrorCode::transfer_file_invalid);
  Json& bundle = *parsed;
  const Json* format = typed(bundle, "format", &Json::is_string);
  const Json* version = typed(bundle, "version", &Json::is_number_integer);
  Json* sites = typed(bundle, "sites", &Json::is_array);
  if (!format || *format != kBundleFormat || !version || *version != 1 ||
      !typed(bundle, "createdAt", &Json::is_string) || !sites)
    return fail(ErrorCode::transfer_file_invalid);
  std::vector<BundleSite> out;
  std::set<std::string, std::less<>> origins;
  for (auto& s : *sites) {
    auto site = read_site(s);
    // One entry per origin: two entries would each pass the per-site limits yet fill one site
    // beyond them.
    if (!site || !origins.insert(site->origin).second) return fail(ErrorCode::transfer_file_invalid);
    out.push_back(std::move(*site));
  }
  return out;
}

// --- reading the vault ---

bool is_utf8(std::string_view text) { return utf8_lossy(text) == text; }

struct Gathered {
  std::string sites_json;  // the elements of "sites", comma-separated
  ExportSummary summary;
};

Result<Gathered> gather_sites(VaultStore& store, const VaultStore::Lock& lock, const VaultKey& key) {
  const fs::path& root = *store.directory();
  std::vector<std::string> entries;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto status = it->symlink_status(ec);
    if (ec) break;
    std::string name = it->path().filename().string();
    if (fs::is_directory(status) && is_utf8(name)) entries.push_back(std::move(name));
  }
  if (ec) return fail(ErrorCode::vault_unavailable);
  std::sort(entries.begin(), entries.end());

  Gathered out;
  Counts& totals = out.summary.counts;
  for (const auto& id : entries) {
    const Site site{root / id, id};
    auto origin = VaultStore::open(key, id, RecordKind::origin, "", site.dir / "origin.qfvt");
    if (!origin) return std::unexpected(origin.error());
    auto names = store.list_document_names(lock, site);
    if (!names) return std::unexpected(names.error());
    if (!*origin) {
      std::error_code ec;
      if (!names->empty() || fs::exists(fs::symlink_status(site.dir / "secrets.qfvt", ec)) ||
          fs::exists(fs::symlink_status(site.dir / "certificates.qfvt", ec)))
        ++out.summary.skipped;
      continue;
    }
    std::string origin_text((*origin)->begin(), (*origin)->end());
    if (!is_utf8(origin_text) || site_id(origin_text) != id) return fail(ErrorCode::vault_corrupt);

    std::sort(names->begin(), names->end());
    std::string documents;
    std::size_t document_count = 0;
    for (const auto& name : *names) {
      auto document = store.read_document(lock, key, site, name);
      if (!document) return std::unexpected(document.error());
      if (!*document) continue;
      if (document_count++) documents += ',';
      documents += R"({"name":)" + dump_json(Json(name)) + R"(,"updatedAt":)" +
                   dump_json(Json((*document)->updated_at)) + R"(,"data":)" + (*document)->data + "}";
    }
    auto secret_map = store.load_secrets(lock, key, site);
    if (!secret_map) return std::unexpected(secret_map.error());
    auto certificate_map = store.load_certificates(lock, key, site);
    if (!certificate_map) return std::unexpected(certificate_map.error());
    if (document_count == 0 && secret_map->empty() && certificate_map->empty()) continue;

    if (totals.sites++) out.sites_json += ',';
    std::string secrets_text = dump_json(records_json(*secret_map));
    out.sites_json += R"({"origin":)" + dump_json(Json(origin_text)) + R"(,"documents":[)" + documents +
                      R"(],"secrets":)" + secrets_text + R"(,"certificates":)" +
                      dump_json(records_json(*certificate_map)) + "}";
    wipe_text(secrets_text);
    for (auto& [name, record] : *secret_map) wipe_text(record.value);
    totals.documents += document_count;
    totals.secrets += secret_map->size();
    totals.certificates += certificate_map->size();
  }
  return out;
}

// --- applying the bundle ---

struct SitePlan {
  Site site;
  std::vector<std::uint64_t> revisions;  // per bundle document: the revision to write
  SecretMap secrets;                     // merged
  CertificateMap certificates;           // merged
};

Result<SitePlan> plan_site(VaultStore& store, const VaultStore::Lock& lock, const VaultKey& key,
                           const BundleSite& in, const std::string& now) {
  auto site = store.site_dir(lock, key, in.origin);
  if (!site) return std::unexpected(site.error());
  SitePlan plan{std::move(*site), {}, {}, {}};
  auto stored = store.list_document_names(lock, plan.site);
  if (!stored) return std::unexpected(stored.error());
  std::set<std::string, std::less<>> existing(stored->begin(), stored->end());
  std::size_t added = 0;
  for (const auto& document : in.documents) {
    std::uint64_t revision = 1;
    if (existing.contains(document.name)) {
      auto current = store.read_document(lock, key, plan.site, document.name);
      if (!current) return std::unexpected(current.error());
      if (*current) revision = (*current)->revision + 1;
    } else {
      ++added;
    }
    // The stored form must fit as well, not only the data.
    if (stored_document_text({revision, now, document.data}).size() > kMaxStoredDocumentBytes)
      return fail(ErrorCode::vault_full);
    plan.revisions.push_back(revision);
  }
  if (existing.size() + added > kMaxDocuments) return fail(ErrorCode::vault_full);

  auto secret_map = store.load_secrets(lock, key, plan.site);
  if (!secret_map) return std::unexpected(secret_map.error());
  plan.secrets = std::move(*secret_map);
  for (const auto& [name, record] : in.secrets) plan.secrets.insert_or_assign(name, record);
  auto certificate_map = store.load_certificates(lock, key, plan.site);
  if (!certificate_map) return std::unexpected(certificate_map.error());
  plan.certificates = std::move(*certificate_map);
  for (const auto& [name, record] : in.certificates) plan.certificates.insert_or_assign(name, record);
  if (plan.secrets.size() > kMaxSecrets || plan.certificates.size() > kMaxCertificates)
    return fail(ErrorCode::vault_full);
  return plan;
}

Result<void> apply_site(VaultStore& store, const VaultStore::Lock& lock, const VaultKey& key, const BundleSite& in,
                        const SitePlan& plan, const std::string& now) {
  for (std::size_t i = 0; i < in.documents.size(); ++i) {
    const auto& document = in.documents[i];
    auto written = store.write_document(lock, key, plan.site, document.name, {plan.revisions[i], now, document.data});
    if (!written) return written;
  }
  if (!in.secrets.empty()) {
    if (auto saved = store.save_secrets(lock, key, plan.site, plan.secrets); !saved) return saved;
  }
  if (!in.certificates.empty()) {
    if (auto saved = store.save_certificates(lock, key, plan.site, plan.certificates); !saved) return saved;
  }
  return {};
}

std::string replace_all(std::string text, std::initializer_list<std::pair<std::string_view, std::size_t>> values) {
  for (const auto& [placeholder, value] : values) {
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at))
      text.replace(at, placeholder.size(), std::to_string(value));
  }
  return text;
}

std::string counts_text(Language language, Text id, const Counts& c) {
  return replace_all(std::string(text(language, id)), {{"{sites}", c.sites},
                                                       {"{documents}", c.documents},
                                                       {"{secrets}", c.secrets},
                                                       {"{certificates}", c.certificates}});
}

struct Row {
  std::string_view english;
  std::string_view russian;
};

constexpr std::array<Row, 21> kTexts = {{
    {"Export vault…", "Экспорт хранилища…"},
    {"Import vault…", "Импорт хранилища…"},
    {"Export the vault", "Экспорт хранилища"},
    {"Import a vault", "Импорт хранилища"},
    {"The file holds every site's workspaces, secrets and client certificates, encrypted with this password. "
     "Anyone with the file and the password can read them.",
     "В файл попадут рабочие пространства, секреты и клиентские сертификаты всех сайтов, зашифрованные этим "
     "паролем. Любой, у кого есть файл и пароль, сможет их прочитать."},
    {"Enter the password the file was exported with. Items with the same name are replaced; everything else stays.",
     "Введите пароль, с которым файл экспортирован. Записи с теми же именами заменятся, остальное сохранится."},
    {"Password", "Пароль"},
    {"Repeat the password", "Повторите пароль"},
    {"OK", "ОК"},
    {"Cancel", "Отмена"},
    {"Use at least {min} characters.", "Нужно не меньше {min} символов."},
    {"The passwords do not match.", "Пароли не совпадают."},
    {"Quillforge vault", "Хранилище Quillforge"},
    {"Exported {sites} sites: {documents} documents, {secrets} secrets, {certificates} client certificates.",
     "Экспортировано сайтов: {sites}. Документов: {documents}, секретов: {secrets}, клиентских сертификатов: "
     "{certificates}."},
    {"Imported {sites} sites: {documents} documents, {secrets} secrets, {certificates} client certificates.",
     "Импортировано сайтов: {sites}. Документов: {documents}, секретов: {secrets}, клиентских сертификатов: "
     "{certificates}."},
    {"{skipped} sites were not exported: they have not been opened since the agent was updated. Open them once and "
     "export again.",
     "Не экспортировано сайтов: {skipped}. Их не открывали после обновления агента. Откройте их один раз и "
     "повторите экспорт."},
    {"The password does not open this file.", "Этот пароль не открывает файл."},
    {"This is not a Quillforge vault export, or it is damaged.",
     "Это не экспорт хранилища Quillforge, или файл повреждён."},
    {"The vault would exceed its limits. Nothing was imported.",
     "Хранилище превысит свои пределы. Ничего не импортировано."},
    {"The vault key is not available for this user.", "Ключ хранилища недоступен для этого пользователя."},
    {"The vault could not be read or written.", "Не удалось прочитать или записать хранилище."},
}};

}  // namespace

std::size_t password_characters(std::string_view password) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < password.size(); ++count) next_code_point(password, pos);
  return count;
}

bool export_password_acceptable(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password_characters(password) >= kMinExportPasswordChars;
}

Result<Bytes> seal_bundle(std::string_view password, std::string_view bundle, const KdfParams& params,
                          std::span<const std::uint8_t, 16> salt, std::span<const std::uint8_t, 12> nonce) {
  Bytes out(kMagic.begin(), kMagic.end());
  out.reserve(kHeaderBytes + bundle.size() + crypto::kAeadTagBytes);
  out.push_back(kFormatVersion);
  put_u32(out, params.memory_kib);
  put_u32(out, params.iterations);
  put_u32(out, params.parallelism);
  out.insert(out.end(), salt.begin(), salt.end());
  auto key = derive_key(password, params, salt);
  if (!key) return fail(ErrorCode::vault_corrupt);
  auto sealed = crypto::aes256gcm_seal(key->view(), nonce, out, crypto::as_bytes(bundle));
  if (!sealed) return fail(ErrorCode::vault_corrupt);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<std::string> open_bundle(std::string_view password, std::span<const std::uint8_t> file) {
  auto opened = open_plaintext(password, file);
  if (!opened) return std::unexpected(opened.error());
  std::string text(opened->begin(), opened->end());
  crypto::wipe(*opened);
  return text;
}

Result<ExportSummary> export_vault(VaultStore& store, std::string_view password, const fs::path& file) {
  if (!export_password_acceptable(password)) return fail(ErrorCode::transfer_password_weak);
  std::string bundle;
  ExportSummary summary;
  {
    auto lock = store.lock();
    auto key = store.load_key(lock);
    if (!key) return std::unexpected(key.error());
    auto gathered = gather_sites(store, lock, *key);
    if (!gathered) return std::unexpected(gathered.error());
    bundle = R"({"format":")" + std::string(kBundleFormat) + R"(","version":1,"createdAt":)" +
             dump_json(Json(store.now_timestamp())) + R"(,"sites":[)" + gathered->sites_json + "]}";
    wipe_text(gathered->sites_json);
    summary = gathered->summary;
  }
  std::array<std::uint8_t, kSaltBytes> salt{};
  std::array<std::uint8_t, crypto::kAeadNonceBytes> nonce{};
  if (!random_bytes(salt) || !random_bytes(nonce)) return fail(ErrorCode::vault_corrupt);
  auto sealed = seal_bundle(password, bundle, KdfParams{}, salt, nonce);
  wipe_text(bundle);
  if (!sealed) return std::unexpected(sealed.error());
  if (auto written = VaultStore::atomic_write(file, *sealed); !written) return std::unexpected(written.error());
  return summary;
}

Result<ImportSummary> import_vault(VaultStore& store, std::string_view password, const fs::path& file) {
  Bytes bytes;
  switch (platform::read_regular_file(file, bytes, kMaxFileBytes)) {
    case platform::ReadOutcome::read:
      break;
    case platform::ReadOutcome::too_large:
      return fail(ErrorCode::transfer_file_invalid);
    case platform::ReadOutcome::missing:
    case platform::ReadOutcome::failed:
      return fail(ErrorCode::vault_unavailable);
  }
  auto plaintext = open_plaintext(password, bytes);
  Bytes().swap(bytes);  // the sealed copy is not needed any more
  if (!plaintext) return std::unexpected(plaintext.error());
  auto sites = read_bundle(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  crypto::wipe(*plaintext);
  Bytes().swap(*plaintext);
  if (!sites) return std::unexpected(sites.error());

  ImportSummary summary;
  for (const auto& site : *sites) {
    summary.counts.documents += site.documents.size();
    summary.counts.secrets += site.secrets.size();
    summary.counts.certificates += site.certificates.size();
  }
  summary.counts.sites = sites->size();

  auto lock = store.lock();
  auto key = store.load_key(lock);
  if (!key) return std::unexpected(key.error());
  const std::string now = store.now_timestamp();
  std::vector<SitePlan> plans;
  for (const auto& site : *sites) {
    auto plan = plan_site(store, lock, *key, site, now);
    if (!plan) return std::unexpected(plan.error());
    plans.push_back(std::move(*plan));
  }
  for (std::size_t i = 0; i < sites->size(); ++i) {
    if (auto applied = apply_site(store, lock, *key, (*sites)[i], plans[i], now); !applied)
      return std::unexpected(applied.error());
  }
  return summary;
}

std::string default_file_name(std::chrono::system_clock::time_point now) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(now)};
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return "quillforge-vault-" + std::string(date) + "." + std::string(kFileExtension);
}

std::string_view text(Language language, Text id) {
  const Row& row = kTexts[static_cast<std::size_t>(id)];
  return language == Language::russian ? row.russian : row.english;
}

std::string too_short_text(Language language) {
  return replace_all(std::string(text(language, Text::too_short)), {{"{min}", kMinExportPasswordChars}});
}

std::string summary_text(Language language, const ExportSummary& summary) {
  std::string out = counts_text(language, Text::export_summary, summary.counts);
  if (summary.skipped)
    out += "\n\n" + replace_all(std::string(text(language, Text::skipped_note)), {{"{skipped}", summary.skipped}});
  return out;
}

std::string summary_text(Language language, const ImportSummary& summary) {
  return counts_text(language, Text::import_summary, summary.counts);
}

std::string_view error_message(Language language, const ApiError& error) {
  switch (error.code) {
    case ErrorCode::transfer_password_invalid:
      return text(language, Text::wrong_password);
    case ErrorCode::transfer_file_invalid:
      return text(language, Text::bad_file);
    case ErrorCode::vault_full:
      return text(language, Text::vault_full);
    case ErrorCode::vault_key_unavailable:
      return text(language, Text::key_unavailable);
    default:
      return text(language, Text::vault_error);
  }
}

}  // namespace qf::vault::transfer

#include "vault/endpoints.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "secrets/references.hpp"
#include "tls/certificate.hpp"

namespace qf::vault {
namespace {

// The lock, key and site of one call; the lock is held until this is dropped.
struct OpenSite {
  VaultStore::Lock lock;
  VaultKey key;
  Site site;
};

Result<OpenSite> open_site(VaultStore& store, std::string_view origin) {
  auto lock = store.lock();
  auto key = store.load_key(lock);
  if (!key) return std::unexpected(key.error());
  auto site = store.site_dir(lock, *key, origin);
  if (!site) return std::unexpected(site.error());
  return OpenSite{std::move(lock), std::move(*key), std::move(*site)};
}

OrderedJson string_array(const std::vector<std::string>& items) {
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

// Reads a body holding only "name" and checks it with `valid`.
Result<std::string> name_only(const Json& body, bool (*valid)(std::string_view)) {
  ObjectReader reader(body);
  auto name = reader.required<std::string>("name");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  if (!valid(name)) return fail(ErrorCode::invalid_request);
  return name;
}

// A record whose only member is a name checked with `valid`.
template <class Record>
Result<Record> name_record(const Json& body, bool (*valid)(std::string_view)) {
  auto name = name_only(body, valid);
  if (!name) return std::unexpected(name.error());
  return Record{std::move(*name)};
}

bool valid_secret_name(std::string_view name) { return secrets::valid_secret_name(name); }

// An optional string member: absent gives nullopt; present, it must be a string (null included
// is refused).
std::optional<std::string> optional_string(ObjectReader& reader, std::string_view key) {
  const Json* v = reader.any(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    reader.set_error();
    return std::nullopt;
  }
  return v->get<std::string>();
}

// Removes `name` from the map loaded by `load` and saves it with `save`.
template <class Load, class Save>
Result<void> delete_entry(VaultStore& store, std::string_view origin, std::string_view name, Load load, Save save) {
  auto open = open_site(store, origin);
  if (!open) return std::unexpected(open.error());
  auto map = (store.*load)(open->lock, open->key, open->site);
  if (!map) return std::unexpected(map.error());
  auto it = map->find(name);
  if (it == map->end()) return fail(ErrorCode::not_found);
  map->erase(it);
  return (store.*save)(open->lock, open->key, open->site, *map);
}

// Reads the request record with `parse`, then does the work with it.
template <class Parse, class Work>
auto parse_then(const Json& body, Parse parse, Work work) -> decltype(work(std::move(*parse(body)))) {
  auto request = parse(body);
  if (!request) return std::unexpected(request.error());
  return work(std::move(*request));
}

// The site's map as `load` reads it.
template <class Map>
Result<Map> load_site_map(VaultStore& store, std::string_view origin,
                          Result<Map> (VaultStore::*load)(const VaultStore::Lock&, const VaultKey&, const Site&)) {
  auto open = open_site(store, origin);
  if (!open) return std::unexpected(open.error());
  return (store.*load)(open->lock, open->key, open->site);
}

}  // namespace

bool valid_secret_value(std::string_view value) {
  if (value.empty() || value.size() > kMaxSecretValueBytes) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F (the text is valid UTF-8 from the JSON reader).
    if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// --- request records ---

Result<DocumentRead> parse_document_read(const Json& body) {
  return name_record<DocumentRead>(body, valid_document_name);
}

Result<DocumentWrite> parse_document_write(const Json& body) {
  ObjectReader reader(body);
  DocumentWrite out;
  out.name = reader.required<std::string>("name");
  out.base_revision = reader.required<std::uint64_t>("baseRevision");
  out.data = reader.required_verbatim("data");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  if (!valid_document_name(out.name)) return fail(ErrorCode::invalid_request);
  return out;
}

Result<DocumentDelete> parse_document_delete(const Json& body) {
  ObjectReader reader(body);
  DocumentDelete out;
  out.name = reader.required<std::string>("name");
  out.base_revision = reader.required<std::uint64_t>("baseRevision");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  if (!valid_document_name(out.name)) return fail(ErrorCode::invalid_request);
  return out;
}

Result<SecretWrite> parse_secret_write(const Json& body) {
  ObjectReader reader(body);
  auto name = reader.required<std::string>("name");
  auto value = optional_string(reader, "value");
  auto host_entries = reader.required<std::vector<std::string>>("hosts");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  if (!secrets::valid_secret_name(name)) return fail(ErrorCode::invalid_request);
  auto hosts = secrets::normalize_hosts(host_entries);
  if (!hosts) return std::unexpected(hosts.error());
  if (value && !valid_secret_value(*value)) return fail(ErrorCode::invalid_request);
  return SecretWrite{std::move(name), std::move(value), std::move(*hosts)};
}

Result<EntryName> parse_entry_name(const Json& body) { return name_record<EntryName>(body, valid_secret_name); }

Result<CertificateWrite> parse_certificate_write(const Json& body) {
  ObjectReader reader(body);
  auto name = reader.required<std::string>("name");
  auto host_entries = reader.required<std::vector<std::string>>("hosts");
  auto cert_pem = optional_string(reader, "certificatePem");
  auto key_pem = optional_string(reader, "keyPem");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  if (!secrets::valid_secret_name(name)) return fail(ErrorCode::invalid_request);
  auto hosts = secrets::normalize_hosts(host_entries);
  if (!hosts) return std::unexpected(hosts.error());
  if (cert_pem.has_value() != key_pem.has_value()) return fail(ErrorCode::invalid_request);
  return CertificateWrite{std::move(name), std::move(*hosts), std::move(cert_pem), std::move(key_pem)};
}

Result<std::string> read_document(VaultStore& store, std::string_view origin, const Json& body) {
  return parse_then(body, parse_document_read,
                    [&](DocumentRead request) { return read_document(store, origin, request); });
}

Result<OrderedJson> write_document(VaultStore& store, std::string_view origin, const Json& body) {
  return parse_then(body, parse_document_write,
                    [&](DocumentWrite request) { return write_document(store, origin, request); });
}

Result<void> delete_document(VaultStore& store, std::string_view origin, const Json& body) {
  return parse_then(body, parse_document_delete,
                    [&](DocumentDelete request) { return delete_document(store, origin, request); });
}

Result<void> write_secret(VaultStore& store, std::string_view origin, const Json& body) {
  return parse_then(body, parse_secret_write,
                    [&](SecretWrite request) { return write_secret(store, origin, std::move(request)); });
}

Result<void> delete_secret(VaultStore& store, std::string_view origin, const Json& body) {
  return parse_then(body, parse_entry_name, [&](EntryName request) { return delete_secret(store, origin, request); });
}

Result<void> write_certificate(VaultStore& store, std::string_view origin, const Json& body) {
  return parse_then(body, parse_certificate_write,
                    [&](CertificateWrite request) { return write_certificate(store, origin, std::move(request)); });
}

Result<void> delete_certificate(VaultStore& store, std::string_view origin, const Json& body) {
  return parse_then(body, parse_entry_name,
                    [&](EntryName request) { return delete_certificate(store, origin, request); });
}

// --- documents ---

Result<OrderedJson> list_documents(VaultStore& store, std::string_view origin) {
  auto open = open_site(store, origin);
  if (!open) return std::unexpected(open.error());
  auto entries = store.list_documents(open->lock, open->key, open->site);
  if (!entries) return std::unexpected(entries.error());
  OrderedJson documents = OrderedJson::array();
  for (auto& entry : *entries)
    documents.push_back(
        OrderedJson{{"name", std::move(entry.name)}, {"revision", entry.revision}, {"updatedAt", std::move(entry.updated_at)}});
  return OrderedJson{{"documents", std::move(documents)}};
}

Result<std::string> read_document(VaultStore& store, std::string_view origin, const DocumentRead& request) {
  const std::string& name = request.name;
  // The answer is {"name":…,"revision":…,"updatedAt":…,"data":…}. A record stored as this agent
  // writes it, {"revision":…,"updatedAt":…,"data":…}, is that answer after its first byte, so the
  // record is decrypted straight into the answer behind room for {"name":…, and nothing is copied.
  std::string front = R"({"name":)";
  append_json_string(front, name);
  front += ',';
  auto open = open_site(store, origin);
  if (!open) return std::unexpected(open.error());
  auto doc = store.read_document_text(open->lock, open->key, open->site, name, front.size() - 1);
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) return fail(ErrorCode::not_found);
  DocumentText& text = **doc;
  constexpr std::string_view kData = R"(,"data":)";
  std::string head = R"({"revision":)" + std::to_string(text.revision) + R"(,"updatedAt":)";
  append_json_string(head, text.updated_at);
  head += kData;
  const std::string_view stored = text.stored();
  if (stored.starts_with(head) && text.data_offset == text.headroom + head.size() &&
      text.data_size + head.size() + 1 == stored.size()) {
    std::copy(front.begin(), front.end(), text.text.begin());
    return std::move(text.text);
  }
  // Another layout: the answer is built from the members.
  std::string out = std::move(front);
  out.append(head, 1);
  out += text.data();
  out += '}';
  return out;
}

Result<OrderedJson> write_document(VaultStore& store, std::string_view origin, const DocumentWrite& request) {
  const std::string& name = request.name;
  const std::uint64_t base = request.base_revision;
  auto open = open_site(store, origin);
  if (!open) return std::unexpected(open.error());
  auto current = store.read_document(open->lock, open->key, open->site, name);
  if (!current) return std::unexpected(current.error());
  std::uint64_t revision;
  if (!*current) {
    if (base != 0) return fail(ErrorCode::revision_conflict);
    auto names = store.list_document_names(open->lock, open->site);
    if (!names) return std::unexpected(names.error());
    if (names->size() >= kMaxDocuments) return fail(ErrorCode::vault_full);
    revision = 1;
  } else {
    if (base != (*current)->revision) return fail(ErrorCode::revision_conflict);
    revision = (*current)->revision + 1;
  }
  StoredDocument doc{revision, store.now_timestamp(), request.data};
  if (auto written = store.write_document(open->lock, open->key, open->site, name, doc); !written)
    return std::unexpected(written.error());
  return OrderedJson{{"revision", revision}};
}

Result<void> delete_document(VaultStore& store, std::string_view origin, const DocumentDelete& request) {
  auto open = open_site(store, origin);
  if (!open) return std::unexpected(open.error());
  auto current = store.read_document(open->lock, open->key, open->site, request.name);
  if (!current) return std::unexpected(current.error());
  if (!*current) return fail(ErrorCode::not_found);
  if (request.base_revision != (*current)->revision) return fail(ErrorCode::revision_conflict);
  return store.delete_document(open->lock, open->site, request.name);
}

// --- secrets ---

Result<OrderedJson> list_secrets(VaultStore& store, std::string_view origin) {
  auto secrets = load_site_secrets(store, origin);
  if (!secrets) return std::unexpected(secrets.error());
  OrderedJson list = OrderedJson::array();
  for (const auto& [name, s] : *secrets)
    list.push_back(OrderedJson{{"name", name}, {"hosts", string_array(s.hosts)}, {"updatedAt", s.updated_at}});
  return OrderedJson{{"secrets", std::move(list)}};
}

Result<void> write_secret(VaultStore& store, std::string_view origin, SecretWrite request) {
  const std::string& name = request.name;
  auto& value = request.value;
  auto open = open_site(store, origin);
  if (!open) return std::unexpected(open.error());
  auto map = store.load_secrets(open->lock, open->key, open->site);
  if (!map) return std::unexpected(map.error());
  auto it = map->find(name);
  if (!value) {
    if (it == map->end()) return fail(ErrorCode::not_found);
    value = it->second.value;
  }
  if (it == map->end() && map->size() >= kMaxSecrets) return fail(ErrorCode::vault_full);
  map->insert_or_assign(name, SecretRecord{std::move(*value), std::move(request.hosts), store.now_timestamp()});
  return store.save_secrets(open->lock, open->key, open->site, *map);
}

Result<void> delete_secret(VaultStore& store, std::string_view origin, const EntryName& request) {
  return delete_entry(store, origin, request.name, &VaultStore::load_secrets, &VaultStore::save_secrets);
}

Result<SecretMap> load_site_secrets(VaultStore& store, std::string_view origin) {
  return load_site_map(store, origin, &VaultStore::load_secrets);
}

// --- certificates ---

Result<OrderedJson> list_certificates(VaultStore& store, std::string_view origin) {
  auto certificates = load_site_certificates(store, origin);
  if (!certificates) return std::unexpected(certificates.error());
  OrderedJson list = OrderedJson::array();
  for (const auto& [name, c] : *certificates) {
    OrderedJson entry;
    entry["name"] = name;
    entry["hosts"] = string_array(c.hosts);
    entry["subject"] = c.subject;
    entry["notAfter"] = c.not_after ? OrderedJson(*c.not_after) : OrderedJson(nullptr);
    entry["updatedAt"] = c.updated_at;
    list.push_back(std::move(entry));
  }
  return OrderedJson{{"certificates", std::move(list)}};
}

Result<void> write_certificate(VaultStore& store, std::string_view origin, CertificateWrite request) {
  const std::string& name = request.name;
  auto& cert_pem = request.certificate_pem;
  auto& key_pem = request.key_pem;
  // A new chain is parsed and summarised before the vault is locked.
  std::optional<CertificateRecord> fresh;
  if (cert_pem) {
    if (cert_pem->size() > kMaxPemBytes || key_pem->size() > kMaxPemBytes) return fail(ErrorCode::request_too_large);
    auto identity = tls::parse_client_identity(*cert_pem, *key_pem);
    if (!identity) return std::unexpected(identity.error());
    tls::CertificateSummary leaf = identity->leaf_summary();
    fresh = CertificateRecord{std::move(*cert_pem), std::move(*key_pem), {}, std::move(leaf.subject),
                              std::move(leaf.not_after), {}};
  }

  auto open = open_site(store, origin);
  if (!open) return std::unexpected(open.error());
  auto map = store.load_certificates(open->lock, open->key, open->site);
  if (!map) return std::unexpected(map.error());
  auto it = map->find(name);
  if (!fresh) {
    if (it == map->end()) return fail(ErrorCode::not_found);
    fresh = it->second;
  }
  if (it == map->end() && map->size() >= kMaxCertificates) return fail(ErrorCode::vault_full);
  fresh->hosts = std::move(request.hosts);
  fresh->updated_at = store.now_timestamp();
  map->insert_or_assign(name, std::move(*fresh));
  return store.save_certificates(open->lock, open->key, open->site, *map);
}

Result<void> delete_certificate(VaultStore& store, std::string_view origin, const EntryName& request) {
  return delete_entry(store, origin, request.name, &VaultStore::load_certificates, &VaultStore::save_certificates);
}

Result<CertificateMap> load_site_certificates(VaultStore& store, std::string_view origin) {
  return load_site_map(store, origin, &VaultStore::load_certificates);
}

}  // namespace qf::vault

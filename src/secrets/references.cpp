#include "secrets/references.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace qf::secrets {
namespace {

constexpr std::string_view kReferenceEnd = "}}";
constexpr std::size_t kMaxHostBytes = 253;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool domain_characters_only(std::string_view host) {
  return std::ranges::all_of(host, [](char c) { return ascii_alnum(c) || c == '.' || c == '-'; });
}

// One `hosts` entry in its stored form, or nullopt when it is refused.
std::optional<HostPattern> normalize_host(std::string_view entry) {
  std::string_view text = trim_whitespace(entry);
  if (text.empty() || text.size() > kMaxHostBytes) return std::nullopt;
  const bool wildcard = text.starts_with("*.");
  if (wildcard) text.remove_prefix(2);
  // A port is refused even when it is the default one, which the URL parser would drop silently.
  const std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos && (!text.starts_with('[') || text.find(']', colon) == std::string_view::npos)) {
    return std::nullopt;
  }
  const auto url = url::parse("http://" + std::string(text) + "/");
  if (!url || url->host.empty() || url->href() != "http://" + url->host + "/") return std::nullopt;
  const bool is_domain = url->host_kind == url::HostKind::domain;
  if (is_domain && !domain_characters_only(url->host)) return std::nullopt;
  if (wildcard && (!is_domain || url->host.find('.') == std::string::npos)) return std::nullopt;
  return wildcard ? "*." + url->host : url->host;
}

bool pattern_matches(std::string_view pattern, std::string_view host) {
  if (!pattern.starts_with("*.")) return pattern == host;
  const std::string_view suffix = pattern.substr(2);
  // At least one character, then ".", then the suffix: only hosts strictly below the domain.
  return host.size() >= suffix.size() + 2 && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

std::string reference_text(std::string_view name) {
  std::string text(kReferenceMarker);
  text += name;
  text += kReferenceEnd;
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Replaces every non-overlapping occurrence of `literal`, scanning left to right; with `fold`, an
// occurrence in any ASCII letter case.
std::string replace_all(std::string_view text, std::string_view literal, std::string_view replacement, bool fold) {
  const std::string folded_text = fold ? ascii_lower(text) : std::string();
  const std::string folded_literal = fold ? ascii_lower(literal) : std::string();
  const std::string_view haystack = fold ? std::string_view(folded_text) : text;
  const std::string_view needle = fold ? std::string_view(folded_literal) : literal;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = haystack.find(needle, pos)) != std::string_view::npos; pos = hit + needle.size()) {
    out.append(text, pos, hit - pos);
    out += replacement;
  }
  out.append(text, pos);
  return out;
}

std::string redact(std::string_view text, std::span<const UsedSecret> used, std::span<const RedactionRule> extra,
                   bool fold = false) {
  std::vector<RedactionRule> rules;
  rules.reserve(used.size() + extra.size());
  for (const UsedSecret& secret : used) rules.push_back({secret.value, reference_text(secret.name)});
  rules.insert(rules.end(), extra.begin(), extra.end());
  std::ranges::stable_sort(rules, std::ranges::greater(), [](const RedactionRule& r) { return r.literal.size(); });
  std::string current(text);
  for (const RedactionRule& rule : rules) {
    if (!rule.literal.empty()) current = replace_all(current, rule.literal, rule.replacement, fold);
  }
  return current;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

bool valid_secret_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || !ascii_alnum(name[0])) return false;
  return std::ranges::all_of(name, [](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

Result<std::vector<HostPattern>> normalize_hosts(std::span<const std::string> entries) {
  if (entries.empty() || entries.size() > kMaxHostPatterns) return fail(ErrorCode::invalid_request);
  std::vector<HostPattern> patterns;
  for (const std::string& entry : entries) {
    auto pattern = normalize_host(entry);
    if (!pattern) return fail(ErrorCode::invalid_request);
    if (std::ranges::find(patterns, *pattern) == patterns.end()) patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

bool host_matches(std::span<const HostPattern> patterns, std::string_view host) {
  if (host.empty()) return false;
  return std::ranges::any_of(patterns, [host](const HostPattern& p) { return pattern_matches(p, host); });
}

bool host_allowed(std::span<const HostPattern> patterns, const url::Url& target) {
  return host_matches(patterns, target.host);
}

bool needs_secrets(std::string_view text) { return text.find(kReferenceMarker) != std::string_view::npos; }

bool needs_secrets(std::span<const std::string_view> texts) {
  return std::ranges::any_of(texts, [](std::string_view t) { return needs_secrets(t); });
}

Result<std::string> expand(std::string_view text, const vault::SecretMap& secrets, std::vector<UsedSecret>& used,
                           std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  auto append = [&](std::string_view piece) {
    if (out.size() <= limit) out += piece;
  };
  std::size_t pos = 0;
  for (std::size_t marker; (marker = text.find(kReferenceMarker, pos)) != std::string_view::npos;) {
    append(text.substr(pos, marker - pos));
    const std::size_t name_begin = marker + kReferenceMarker.size();
    const std::size_t name_end = text.find(kReferenceEnd, name_begin);
    if (name_end == std::string_view::npos) return fail(ErrorCode::invalid_request);
    const std::string_view name = text.substr(name_begin, name_end - name_begin);
    if (!valid_secret_name(name)) return fail(ErrorCode::invalid_request);
    const auto found = secrets.find(name);
    if (found == secrets.end()) return fail(ErrorCode::secret_not_found);
    const vault::SecretRecord& record = found->second;
    append(record.value);
    if (std::ranges::none_of(used, [name](const UsedSecret& u) { return u.name == name; })) {
      used.push_back({std::string(name), record.value, record.hosts, record.updated_at});
    }
    pos = name_end + kReferenceEnd.size();  // the inserted value is never scanned
  }
  append(text.substr(pos));
  return out;
}

namespace {

// The proxy can read what the hop sends: it does not merely relay a verified TLS tunnel.
bool proxy_reads(const Hop& hop) {
  return !hop.proxy_host.empty() && !(hop.target.is_secure() && hop.verify_tls);
}

}  // namespace

bool secrets_allow_host(std::span<const UsedSecret> used, const url::Url& target) {
  return secrets_allow_hop(used, {target, {}, true});
}

bool secrets_allow_hop(std::span<const UsedSecret> used, const Hop& hop) {
  return std::ranges::all_of(used, [&hop](const UsedSecret& s) {
    return host_allowed(s.hosts, hop.target) && (!proxy_reads(hop) || host_matches(s.hosts, hop.proxy_host));
  });
}

bool certificate_allows_hop(std::span<const HostPattern> hosts, const Hop& hop) {
  if (!host_allowed(hosts, hop.target)) return false;
  return !hop.target.is_secure() || !proxy_reads(hop) || host_matches(hosts, hop.proxy_host);
}

Result<vault::CertificateRecord> lookup_certificate(std::string_view name, const CertificateLoader& load) {
  if (!valid_secret_name(name)) return fail(ErrorCode::invalid_request);
  auto certificates = load();
  if (!certificates) return std::unexpected(certificates.error());
  const auto found = certificates->find(name);
  if (found == certificates->end()) return fail(ErrorCode::certificate_not_found);
  return found->second;
}

Bytes redact_bytes(std::span<const std::uint8_t> bytes, std::span<const UsedSecret> used,
                   std::span<const RedactionRule> extra) {
  const std::string redacted = redact(as_text(bytes), used, extra);
  return Bytes(redacted.begin(), redacted.end());
}

std::string redact_text(std::span<const std::uint8_t> bytes, std::span<const UsedSecret> used,
                        std::span<const RedactionRule> extra) {
  return utf8_lossy(redact(as_text(bytes), used, extra));
}

std::string redact_text(std::string_view text, std::span<const UsedSecret> used, std::span<const RedactionRule> extra) {
  return utf8_lossy(redact(text, used, extra));
}

std::string redact_folded_text(std::string_view text, std::span<const UsedSecret> used,
                               std::span<const RedactionRule> extra) {
  return utf8_lossy(redact(text, used, extra, true));
}

}  // namespace qf::secrets

// Secret references ("{{secret:NAME}}") in outgoing requests: host patterns that say where a stored
// secret or client certificate may be sent, expansion of references, and redaction of results.
//
// Order of use by a capability: if `needs_secrets` over the texts it expands, load the site's
// secrets (vault); if the request names a client certificate, `lookup_certificate`; `expand` every
// field with one shared `UsedSecret` list; parse the URL; refuse with "secret_host_denied" unless
// `secrets_allow_hop`, and with "certificate_host_denied" unless `certificate_allows_hop`; pass
// everything reported back through `redact_text` / `redact_bytes`.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "url/url.hpp"
#include "vault/records.hpp"

namespace qf::secrets {

inline constexpr std::string_view kReferenceMarker = "{{secret:";

// Secret and certificate names: 1 to 64 characters, the first an ASCII letter or digit, the rest
// ASCII letters, digits, ".", "_" or "-". Compared byte for byte.
bool valid_secret_name(std::string_view name);

// One normalised entry of a `hosts` list: an exact host as the URL parser serialises it (lower-case
// ASCII domain, dotted IPv4, bracketed compressed IPv6), or "*." followed by a domain that holds
// at least one dot, matching every host one or more labels below that domain.
using HostPattern = std::string;

inline constexpr std::size_t kMaxHostPatterns = 16;

// Normalises the `hosts` list of a secret or certificate write: 1 to 16 entries, each trimmed of
// white space and read as a URL host (lower-cased, IDNA to ASCII, canonical IP forms); entries
// with a port, path, query, fragment, user information, characters outside letters, digits, "."
// and "-", or a wildcard over an IP address or a single label are refused. Duplicates are dropped,
// first-seen order kept. Any bad entry: "invalid_request".
Result<std::vector<HostPattern>> normalize_hosts(std::span<const std::string> entries);

// True when a pattern matches `host`, a host serialised by the URL parser.
bool host_matches(std::span<const HostPattern> patterns, std::string_view host);
// True when a pattern matches the host of `target`; scheme and port play no part.
bool host_allowed(std::span<const HostPattern> patterns, const url::Url& target);

// A secret used by one request or session, recorded once per name in order of first use. It is a
// private copy: later changes to the vault do not affect the request.
struct UsedSecret {
  std::string name;
  std::string value;
  std::vector<HostPattern> hosts;
  std::string updated_at;

  friend bool operator==(const UsedSecret&, const UsedSecret&) = default;
};

// True when any of the texts holds a reference marker, that is when the site's secrets must be
// loaded before expanding them.
bool needs_secrets(std::span<const std::string_view> texts);
bool needs_secrets(std::string_view text);

// Replaces every "{{secret:NAME}}" in `text` by the stored value of NAME from `secrets` and records
// the secret in `used` on first use. Inserted values are not scanned again. A marker without a
// following "}}" or with an invalid name: "invalid_request"; a name the site does not have:
// "secret_not_found".
// Once the expanded text is longer than `limit` bytes nothing more is appended to it, so a text
// full of references cannot make it grow without bound: the result is then longer than `limit`
// (whole pieces only, so it stays valid UTF-8), and every later reference is still checked and
// recorded, so the host checks and errors do not depend on where the limit was passed.
Result<std::string> expand(std::string_view text, const vault::SecretMap& secrets, std::vector<UsedSecret>& used,
                           std::size_t limit = std::numeric_limits<std::size_t>::max());

// True when every used secret allows the host of `target` (vacuously true for an empty list).
bool secrets_allow_host(std::span<const UsedSecret> used, const url::Url& target);

// One hop of a request or connection as far as who can read what it sends: its target, and the
// host of the proxy it goes through (empty when it goes direct, the proxy bypassed included).
struct Hop {
  const url::Url& target;
  std::string_view proxy_host;  // as the URL parser serialises it
  bool verify_tls = true;
};

// A secret may be sent on a hop only when every party that can read it is allowed: the target's
// host, and the proxy's host unless the hop is TLS ("https", "wss") with the server's certificate
// verified. Such a proxy only relays an end-to-end encrypted tunnel; without verification it could
// answer the handshake itself, and a plain hop it reads as it passes. True when every used secret
// allows them (vacuously for none).
bool secrets_allow_hop(std::span<const UsedSecret> used, const Hop& hop);
// A client certificate is shown only in a TLS handshake: to the target's host, and to the proxy's
// host when the server's certificate is not verified. On a plain hop only the target's host counts.
bool certificate_allows_hop(std::span<const HostPattern> hosts, const Hop& hop);

// Loads the site's certificate map under the vault lock; errors are the vault's.
using CertificateLoader = std::function<Result<vault::CertificateMap>()>;

// The stored certificate `name`, copied out of the map that `load` returns. A name breaking the
// name rule is "invalid_request" before the vault is touched; a missing one "certificate_not_found".
Result<vault::CertificateRecord> lookup_certificate(std::string_view name, const CertificateLoader& load);

// Replace every occurrence of `literal` by `replacement`.
struct RedactionRule {
  std::string literal;
  std::string replacement;

  friend bool operator==(const RedactionRule&, const RedactionRule&) = default;
};

// Applies one rule per used secret (its value becomes its reference text) and then the extra rules,
// longest literal first (stable for equal lengths), each over the whole current text, so a secret
// whose value contains another's is redacted as itself.
Bytes redact_bytes(std::span<const std::uint8_t> bytes, std::span<const UsedSecret> used,
                   std::span<const RedactionRule> extra = {});
// `redact_bytes`, then decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string redact_text(std::span<const std::uint8_t> bytes, std::span<const UsedSecret> used,
                        std::span<const RedactionRule> extra = {});
std::string redact_text(std::string_view text, std::span<const UsedSecret> used,
                        std::span<const RedactionRule> extra = {});
// `redact_text` for a text that reaches the page in ASCII lower case (a header name, a cookie
// domain): every literal is found whatever the letter case of either side.
std::string redact_folded_text(std::string_view text, std::span<const UsedSecret> used,
                               std::span<const RedactionRule> extra = {});

}  // namespace qf::secrets

// The request document of /v1/http/request and its validation into the request the transport sends.
//
// The handler works in this order (each step's first failure ends the request):
//   1. `read_http_request_input(body)`: the document's shape and its id ("invalid_request");
//   2. when `needs_secrets(input)`: the `vault.secrets` capability ("forbidden"), then the site's
//      secrets from the vault; when `input.client_certificate`: the capability, then
//      `secrets::lookup_certificate`;
//   3. an `http_requests` slot ("busy") and the operation's registration under `input.id`;
//   4. `prepare_request(input, secrets, certificate)`: every other rule, the secret expansion and
//      the host checks; nothing has touched the network before this succeeds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cookies/jar.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/http_header.hpp"
#include "core/json.hpp"
#include "secrets/references.hpp"
#include "tls/certificate.hpp"
#include "url/url.hpp"
#include "vault/records.hpp"

namespace qf::http_client {

inline constexpr std::size_t kMaxRequestBody = 1'048'576;
inline constexpr std::size_t kMaxBodyBase64 = 1'398'104;
inline constexpr std::int64_t kMaxTimeoutMs = 120'000;
inline constexpr std::size_t kMaxUrlBytes = 16'384;
inline constexpr std::size_t kMaxRequestHeaders = 256;
inline constexpr std::size_t kMaxRequestHeaderBytes = 65'536;
inline constexpr std::size_t kMaxProxyBypass = 64;

enum class HttpVersion { automatic, http1, http2 };

struct BasicAuthInput {
  std::string username;
  std::string password;
};

struct ProxyInput {
  std::string url;
  std::string username;
  std::string password;
  std::vector<std::string> bypass;
};

// The request document as read, before its rules are checked.
struct HttpRequestInput {
  Uuid id{};
  std::string method;
  std::string url;
  HeaderList headers;  // names as given
  std::string body_base64;
  std::int64_t timeout_ms = 0;
  bool follow_redirects = false;
  std::optional<BasicAuthInput> basic_auth;
  bool verify_tls = true;
  HttpVersion http_version = HttpVersion::automatic;
  std::optional<ProxyInput> proxy;
  std::optional<std::string> client_certificate;
  std::optional<std::vector<cookies::Cookie>> cookies;  // nullopt: no cookie handling at all
  bool stream_events = false;

  // The decoded body when `body_base64` is at most 1,398,104 characters of valid Base64
  // (decoded once on reading; its rules are checked by `prepare_request`).
  std::optional<Bytes> body;
};

// Reads the document: the 14 members with their JSON types, no unknown or repeated member, the
// nested records, the id as a UUID in one of its four forms, `httpVersion` one of its three values.
// Anything else: "invalid_request".
Result<HttpRequestInput> read_http_request_input(const Json& body);

// True when a text that the request expands (URL, a header value, the decoded body, the Basic
// credentials) holds a secret reference, so the site's secrets must be loaded first.
bool needs_secrets(const HttpRequestInput& input);

// A proxy in usable form.
struct ProxyConfig {
  std::string host;  // as the URL serialises it (IPv6 in brackets)
  url::HostKind host_kind = url::HostKind::domain;
  std::uint16_t port = 80;
  std::optional<std::string> authorization;  // "Basic ..." when credentials were given
  std::vector<std::string> bypass;           // trimmed, unbracketed, lower case
};

// True when the host of `target` (without IPv6 brackets, lower case) is listed in the proxy's
// bypass patterns: "*.D" matches every host one or more labels below D, never D itself; any other
// pattern matches only the identical host. A bypassed hop goes direct.
bool proxy_bypassed(const ProxyConfig& proxy, const url::Url& target);
// The host of the proxy a hop to `target` goes through: empty without a proxy or when it is bypassed.
std::string_view hop_proxy_host(const std::optional<ProxyConfig>& proxy, const url::Url& target);

// The validated request, owned by the running operation.
struct PreparedRequest {
  Uuid id{};
  std::string method;  // sent exactly as given
  url::Url url;        // after secret expansion
  HeaderList headers;  // lower-case names, in order, duplicates kept; Authorization from basicAuth last
  Bytes body;
  std::chrono::milliseconds timeout{};
  bool follow_redirects = false;
  bool verify_tls = true;
  HttpVersion http_version = HttpVersion::automatic;
  std::optional<ProxyConfig> proxy;
  std::optional<tls::ClientIdentity> client_identity;
  std::vector<std::string> client_certificate_hosts;  // where the identity may be presented
  std::optional<cookies::CookieJar> cookie_jar;
  bool stream_events = false;
  // Secrets substituted into the request and further texts to hide from the result; pass both to
  // `secrets::redact_text` / `redact_bytes`, and re-check `secrets_allow_hop` at every new hop.
  std::vector<secrets::UsedSecret> used_secrets;
  std::vector<secrets::RedactionRule> extra_redactions;
};

// Checks every remaining rule of the document in order and builds the request. `secrets` is the
// site's map when it was loaded (nullptr: texts are used literally); `certificate` is the record
// that `clientCertificate` names (nullptr when none was named). Errors: "invalid_request",
// "request_too_large", "secret_not_found", "secret_host_denied", "certificate_host_denied",
// "client_certificate_invalid". Secrets and the certificate must allow every party that can read
// the first hop, its proxy included (`secrets::secrets_allow_hop`), and these host checks come
// before every limit that an expanded secret's length can break, so an answer tells nothing of
// it. The proxy's credentials are never expanded: they reach it as written.
Result<PreparedRequest> prepare_request(HttpRequestInput input, const vault::SecretMap* secrets,
                                        const vault::CertificateRecord* certificate);

// An absolute http or https URL of 1 to 16,384 bytes with a host, no user information and no
// port 0; nullopt otherwise. With `base` (a redirect's Location against the current URL) the text
// may be empty, the resolved URL must be at most 16,384 bytes and hold no user name or password.
std::optional<url::Url> parse_request_url(std::string_view text, const url::Url* base = nullptr);

// Pieces of the document shared with other request documents (the WebSocket connect): one
// {"name", "value"} entry; the proxy record; the proxy's rules into usable form (none without a
// proxy; "invalid_request"); the header rules (count, size, token names, refused names, values
// without control bytes other than tab), giving lower-case names in order.
Result<HeaderEntry> read_header(const Json& value);
Result<ProxyInput> read_proxy(const Json& value);
Result<std::optional<ProxyConfig>> prepare_proxy(const std::optional<ProxyInput>& in);
Result<HeaderList> prepare_headers(HeaderList headers);

// RFC 9110 token characters only, at least one.
bool is_http_token(std::string_view text);

}  // namespace qf::http_client

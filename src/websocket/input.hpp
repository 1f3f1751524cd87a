// The request documents of the WebSocket routes (connect, send, close) and the rules that turn a
// connect document into what the client dials and sends in its opening handshake.
//
// The connect handler works in this order (each step's first failure ends the request):
//   1. `read_connect_input(body)`: shape and id ("invalid_request");
//   2. when `needs_secrets(input)` or a client certificate is named: the `vault.secrets`
//      capability ("forbidden"), the site's secrets, `secrets::lookup_certificate`;
//   3. a `stream_sessions` slot ("busy") and the operation's registration under `input.id`;
//   4. `prepare_connect(input, secrets, certificate)`: every other rule and the secret expansion.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/http_header.hpp"
#include "core/json.hpp"
#include "http_client/input.hpp"
#include "secrets/references.hpp"
#include "tls/certificate.hpp"
#include "url/url.hpp"
#include "vault/records.hpp"

namespace qf::websocket {

inline constexpr std::size_t kMaxMessage = 1'048'576;
inline constexpr std::size_t kMaxProtocols = 16;
inline constexpr std::int64_t kMaxTimeoutMs = 120'000;
inline constexpr std::size_t kMaxCloseReason = 123;
// A URL whose secret references make it longer than this is refused (after the host checks), so
// references cannot make it grow without bound.
inline constexpr std::size_t kMaxExpandedUrl = 1'048'576;

struct ConnectInput {
  Uuid id{};
  std::string url;
  HeaderList headers;  // names as given
  std::vector<std::string> protocols;
  std::int64_t timeout_ms = 0;
  bool verify_tls = true;
  std::optional<http_client::ProxyInput> proxy;
  std::optional<std::string> client_certificate;
};

// Reads the connect document: members and types, no unknown member, the id as a UUID in one of its
// four forms. Anything else: "invalid_request".
Result<ConnectInput> read_connect_input(const Json& body);

// True when the URL or a header value holds a secret reference.
bool needs_secrets(const ConnectInput& input);

// What the client dials and writes.
struct PreparedConnect {
  url::Url url;             // ws or wss, after secret expansion
  HeaderList headers;       // the page's headers: lower-case names, in order
  std::vector<std::string> protocols;
  std::chrono::milliseconds timeout{};
  bool verify_tls = true;
  std::optional<http_client::ProxyConfig> proxy;  // before the bypass rules
  std::optional<tls::ClientIdentity> identity;
  std::vector<secrets::UsedSecret> used_secrets;  // redact every server-chosen text with these
};

// The remaining rules in order: timeout, secret expansion, URL, secret hosts
// ("secret_host_denied"), headers (the HTTP request rules, and no "sec-websocket-" names),
// protocols, client certificate ("certificate_host_denied", "client_certificate_invalid"), proxy.
// The host checks cover every party that can read the connection: a proxy that is not bypassed
// reads a ws connection, and a wss one without verification (`secrets::secrets_allow_hop`).
Result<PreparedConnect> prepare_connect(ConnectInput input, const vault::SecretMap* secrets,
                                        const vault::CertificateRecord* certificate);

// A ws or wss URL with a host, no user information, no port 0 and no fragment; nullopt otherwise.
std::optional<url::Url> parse_websocket_url(std::string_view text);

// A subprotocol name: one or more visible ASCII characters other than the HTTP separators.
bool valid_protocol(std::string_view name);

struct SendInput {
  Uuid id{};
  bool binary = false;
  Bytes payload;  // text bytes or decoded bytes
};
// "invalid_request" for the shape, both or neither of text and binaryBase64, or bad Base64;
// "request_too_large" for a payload over 1,048,576 bytes.
Result<SendInput> read_send_input(const Json& body);

struct CloseInput {
  Uuid id{};
  std::uint16_t code = 1000;
  std::string reason;
};
// The code must be 1000 or 3000 to 4999 and the reason at most 123 bytes: else "invalid_request".
Result<CloseInput> read_close_input(const Json& body);

}  // namespace qf::websocket

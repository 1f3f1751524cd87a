#include "websocket/input.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace qf::websocket {
namespace {

Result<Uuid> read_id(const std::string& text) {
  auto id = parse_uuid(text);
  if (!id) return fail(ErrorCode::invalid_request);
  return *id;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Result<ConnectInput> read_connect_input(const Json& body) {
  ObjectReader r(body);
  ConnectInput in;
  auto id = r.required<std::string>("id");
  in.url = r.required<std::string>("url");
  if (const Json* headers = r.any("headers"); headers && !headers->is_array()) {
    r.set_error();
  } else if (headers) {
    for (const Json& item : *headers) {
      auto h = http_client::read_header(item);
      if (!h) {
        r.set_error();
        break;
      }
      in.headers.push_back(std::move(*h));
    }
  }
  in.protocols = r.optional<std::vector<std::string>>("protocols", {});
  in.timeout_ms = r.required<std::int64_t>("timeoutMs");
  in.verify_tls = r.optional<bool>("verifyTls", true);
  if (const Json* proxy = r.any("proxy"); proxy && !proxy->is_null()) {
    auto p = http_client::read_proxy(*proxy);
    if (p)
      in.proxy = std::move(*p);
    else
      r.set_error();
  }
  in.client_certificate = r.nullable<std::string>("clientCertificate");
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  auto uuid = read_id(id);
  if (!uuid) return std::unexpected(uuid.error());
  in.id = *uuid;
  return in;
}

bool needs_secrets(const ConnectInput& in) {
  return secrets::needs_secrets(in.url) ||
         std::ranges::any_of(in.headers, [](const HeaderEntry& h) { return secrets::needs_secrets(h.value); });
}

std::optional<url::Url> parse_websocket_url(std::string_view text) {
  auto url = url::parse(text);
  if (!url || (url->scheme != "ws" && url->scheme != "wss") || url->host.empty()) return std::nullopt;
  if (!url->username.empty() || !url->password.empty() || url->fragment) return std::nullopt;
  if (url->port && *url->port == 0) return std::nullopt;
  // A "@" in the authority is user information even when both parts are empty.
  const std::size_t start = text.find("//");
  if (start != std::string_view::npos) {
    const std::string_view rest = text.substr(start + 2);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
  }
  return url;
}

bool valid_protocol(std::string_view name) {
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  if (name.empty()) return false;
  return std::ranges::all_of(name, [&](char c) {
    return c >= 33 && c <= 126 && kSeparators.find(c) == std::string_view::npos;
  });
}

Result<PreparedConnect> prepare_connect(ConnectInput in, const vault::SecretMap* secret_map,
                                        const vault::CertificateRecord* certificate) {
  PreparedConnect out;
  if (in.timeout_ms < 1 || in.timeout_ms > kMaxTimeoutMs) return fail(ErrorCode::invalid_request);
  out.timeout = std::chrono::milliseconds(in.timeout_ms);

  std::string url_text = std::move(in.url);
  if (secret_map) {
    // Each text stops growing past its own limit; the limit is judged after the host checks.
    auto expand_text = [&](std::string& text, std::size_t limit) -> Result<void> {
      auto expanded = secrets::expand(text, *secret_map, out.used_secrets, limit);
      if (!expanded) return std::unexpected(expanded.error());
      if (utf8_lossy(*expanded) != *expanded) return fail(ErrorCode::invalid_request);
      text = std::move(*expanded);
      return {};
    };
    if (auto done = expand_text(url_text, kMaxExpandedUrl); !done) return std::unexpected(done.error());
    for (HeaderEntry& h : in.headers)
      if (auto done = expand_text(h.value, http_client::kMaxRequestHeaderBytes); !done)
        return std::unexpected(done.error());
  }

  auto url = parse_websocket_url(url_text);
  if (!url) return fail(ErrorCode::invalid_request);
  out.url = std::move(*url);
  // The proxy's rules are applied in their turn below; the host checks need its host before.
  auto proxy = http_client::prepare_proxy(in.proxy);
  const std::optional<http_client::ProxyConfig> valid_proxy = proxy.value_or(std::nullopt);
  const secrets::Hop hop{out.url, http_client::hop_proxy_host(valid_proxy, out.url), in.verify_tls};
  if (!secrets::secrets_allow_hop(out.used_secrets, hop)) return fail(ErrorCode::secret_host_denied);
  if (!out.used_secrets.empty() && url_text.size() > kMaxExpandedUrl) return fail(ErrorCode::invalid_request);

  auto headers = http_client::prepare_headers(std::move(in.headers));
  if (!headers) return std::unexpected(headers.error());
  if (std::ranges::any_of(*headers, [](const HeaderEntry& h) { return starts_with_ci(h.name, "sec-websocket-"); }))
    return fail(ErrorCode::invalid_request);
  out.headers = std::move(*headers);

  if (in.protocols.size() > kMaxProtocols || !std::ranges::all_of(in.protocols, valid_protocol))
    return fail(ErrorCode::invalid_request);
  out.protocols = std::move(in.protocols);

  if (certificate) {
    if (!secrets::certificate_allows_hop(certificate->hosts, hop)) return fail(ErrorCode::certificate_host_denied);
    auto identity = tls::parse_client_identity(certificate->certificate_pem, certificate->key_pem);
    if (!identity) return std::unexpected(identity.error());
    out.identity = std::move(*identity);
  }
  if (!proxy) return std::unexpected(proxy.error());
  out.proxy = std::move(*proxy);
  out.verify_tls = in.verify_tls;
  return out;
}

Result<SendInput> read_send_input(const Json& body) {
  ObjectReader r(body);
  auto id = r.required<std::string>("id");
  // Views into `body` (absent or null: none; another type: a fault), so that a long message is
  // copied only into its payload.
  auto string_member = [&r](std::string_view key) -> std::optional<std::string_view> {
    const Json* v = r.any(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      r.set_error();
      return std::string_view();
    }
    return v->get_ref<const std::string&>();
  };
  auto text = string_member("text");
  auto binary = string_member("binaryBase64");
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  if (text.has_value() == binary.has_value()) return fail(ErrorCode::invalid_request);
  SendInput out;
  if (text) {
    out.payload.assign(text->begin(), text->end());
  } else {
    auto decoded = base64_decode(*binary);
    if (!decoded) return fail(ErrorCode::invalid_request);
    out.payload = std::move(*decoded);
    out.binary = true;
  }
  if (out.payload.size() > kMaxMessage) return fail(ErrorCode::request_too_large);
  auto uuid = read_id(id);
  if (!uuid) return std::unexpected(uuid.error());
  out.id = *uuid;
  return out;
}

Result<CloseInput> read_close_input(const Json& body) {
  ObjectReader r(body);
  auto id = r.required<std::string>("id");
  const auto code = r.optional<std::int64_t>("code", 1000);
  auto reason = r.optional<std::string>("reason", "");
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  if (code != 1000 && (code < 3000 || code > 4999)) return fail(ErrorCode::invalid_request);
  if (reason.size() > kMaxCloseReason) return fail(ErrorCode::invalid_request);
  auto uuid = read_id(id);
  if (!uuid) return std::unexpected(uuid.error());
  return CloseInput{*uuid, static_cast<std::uint16_t>(code), std::move(reason)};
}

}  // namespace qf::websocket

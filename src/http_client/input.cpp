#include "http_client/input.hpp"

#include <algorithm>
#include <array>

#include "core/utf8.hpp"

namespace qf::http_client {
namespace {

constexpr std::array<std::string_view, 13> kRefusedHeaders = {
    "te",         "host",         "expect",         "upgrade",          "trailer",
    "connection", "keep-alive",   "content-length", "http2-settings",   "proxy-connection",
    "transfer-encoding", "proxy-authenticate", "proxy-authorization",
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

bool valid_utf8(std::string_view text) { return utf8_lossy(text) == text; }

// No control bytes other than tab.
bool clean_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Bytes as_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string basic_credentials(std::string_view user, std::string_view password) {
  std::string text(user);
  text += ':';
  text += password;
  return text;
}

std::string basic_value(std::string_view credentials) {
  return "Basic " + base64_encode(as_bytes(credentials));
}

// An object member that may be absent or null; otherwise it must be an object read by `read`.
template <class T, class Read>
std::optional<T> nullable_record(ObjectReader& reader, std::string_view key, Read read) {
  const Json* v = reader.any(key);
  if (!v || v->is_null()) return std::nullopt;
  auto record = read(*v);
  if (!record) {
    reader.set_error();
    return std::nullopt;
  }
  return std::move(*record);
}

Result<HeaderEntry> header_entry(const Json& value) {
  ObjectReader r(value);
  HeaderEntry h{r.required<std::string>("name"), r.required<std::string>("value")};
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return h;
}

Result<BasicAuthInput> read_basic_auth(const Json& value) {
  ObjectReader r(value);
  BasicAuthInput b{r.required<std::string>("username"), r.required<std::string>("password")};
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return b;
}

Result<ProxyInput> proxy_input(const Json& value) {
  ObjectReader r(value);
  ProxyInput p;
  p.url = r.required<std::string>("url");
  p.username = r.optional<std::string>("username", "");
  p.password = r.optional<std::string>("password", "");
  p.bypass = r.optional<std::vector<std::string>>("bypass", {});
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return p;
}

Result<std::vector<cookies::Cookie>> read_cookies(const Json& value) {
  if (!value.is_array()) return fail(ErrorCode::invalid_request);
  std::vector<cookies::Cookie> out;
  out.reserve(std::min<std::size_t>(value.size(), cookies::kMaxCookies + 1));
  for (const Json& item : value) {
    auto c = cookies::read_cookie(item);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Result<ProxyConfig> proxy_config(const ProxyInput& in) {
  auto url = parse_request_url(in.url);
  if (!url || url->scheme != "http" || url->path != "/" || url->query || url->fragment)
    return fail(ErrorCode::invalid_request);
  ProxyConfig p;
  p.host = url->host;
  p.host_kind = url->host_kind;
  p.port = url->effective_port();
  if (!in.username.empty() || !in.password.empty()) {
    p.authorization = basic_value(basic_credentials(in.username, in.password));
    if (!clean_header_value(*p.authorization)) return fail(ErrorCode::invalid_request);
  }
  if (in.bypass.size() > kMaxProxyBypass) return fail(ErrorCode::invalid_request);
  for (const std::string& entry : in.bypass) {
    if (entry.empty() || entry.size() > 253) return fail(ErrorCode::invalid_request);
    std::string_view t = trim_whitespace(entry);
    while (t.starts_with('[')) t.remove_prefix(1);
    while (t.ends_with(']')) t.remove_suffix(1);
    p.bypass.push_back(ascii_lower(t));
  }
  return p;
}

}  // namespace

Result<HeaderEntry> read_header(const Json& value) { return header_entry(value); }
Result<ProxyInput> read_proxy(const Json& value) { return proxy_input(value); }
Result<std::optional<ProxyConfig>> prepare_proxy(const std::optional<ProxyInput>& in) {
  if (!in) return std::nullopt;
  auto proxy = proxy_config(*in);
  if (!proxy) return std::unexpected(proxy.error());
  return std::move(*proxy);
}

Result<HeaderList> prepare_headers(HeaderList headers) {
  if (headers.size() > kMaxRequestHeaders) return fail(ErrorCode::invalid_request);
  std::size_t header_bytes = 0;
  HeaderList out;
  out.reserve(headers.size());
  for (HeaderEntry& h : headers) {
    header_bytes += h.name.size() + h.value.size();
    if (header_bytes > kMaxRequestHeaderBytes || !is_http_token(h.name)) return fail(ErrorCode::invalid_request);
    std::string name = ascii_lower(h.name);
    if (std::ranges::find(kRefusedHeaders, name) != kRefusedHeaders.end() || !clean_header_value(h.value))
      return fail(ErrorCode::invalid_request);
    out.push_back({std::move(name), std::move(h.value)});
  }
  return out;
}

bool is_http_token(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

std::optional<url::Url> parse_request_url(std::string_view text, const url::Url* base) {
  if ((text.empty() && !base) || text.size() > kMaxUrlBytes) return std::nullopt;
  // The page's own text may hold no "@" in its authority, not even an empty user name. A redirect's
  // Location may be relative, so its first "://" can lie in the query: there the resolved URL's
  // user name and password decide.
  if (auto scheme_end = text.find("://"); !base && scheme_end != std::string_view::npos) {
    std::string_view rest = text.substr(scheme_end + 3);
    if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos) return std::nullopt;
  }
  auto url = url::parse(text, base);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty() || !url->username.empty() ||
      !url->password.empty() || url->port == 0 || (base && url->href().size() > kMaxUrlBytes))
    return std::nullopt;
  return url;
}

Result<HttpRequestInput> read_http_request_input(const Json& body) {
  ObjectReader r(body);
  HttpRequestInput in;
  auto id = r.required<std::string>("id");
  in.method = r.required<std::string>("method");
  in.url = r.required<std::string>("url");
  if (const Json* headers = r.required_any("headers"); headers && !headers->is_array()) {
    r.set_error();
  } else if (headers) {
    for (const Json& item : *headers) {
      auto h = read_header(item);
      if (!h) {
        r.set_error();
        break;
      }
      in.headers.push_back(std::move(*h));
    }
  }
  in.body_base64 = r.required<std::string>("bodyBase64");
  in.timeout_ms = r.required<std::int64_t>("timeoutMs");
  in.follow_redirects = r.required<bool>("followRedirects");
  in.basic_auth = nullable_record<BasicAuthInput>(r, "basicAuth", read_basic_auth);
  in.verify_tls = r.optional<bool>("verifyTls", true);
  auto version = r.optional<std::string>("httpVersion", "auto");
  in.proxy = nullable_record<ProxyInput>(r, "proxy", read_proxy);
  in.client_certificate = r.nullable<std::string>("clientCertificate");
  in.cookies = nullable_record<std::vector<cookies::Cookie>>(r, "cookies", read_cookies);
  in.stream_events = r.optional<bool>("streamEvents", false);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());

  if (version == "auto")
    in.http_version = HttpVersion::automatic;
  else if (version == "http1")
    in.http_version = HttpVersion::http1;
  else if (version == "http2")
    in.http_version = HttpVersion::http2;
  else
    return fail(ErrorCode::invalid_request);
  auto uuid = parse_uuid(id);
  if (!uuid) return fail(ErrorCode::invalid_request);
  in.id = *uuid;
  if (in.body_base64.size() <= kMaxBodyBase64) in.body = base64_decode(in.body_base64);
  return in;
}

bool needs_secrets(const HttpRequestInput& in) {
  if (secrets::needs_secrets(in.url)) return true;
  if (std::ranges::any_of(in.headers, [](const HeaderEntry& h) { return secrets::needs_secrets(h.value); }))
    return true;
  if (in.body && secrets::needs_secrets(as_text(*in.body))) return true;
  return in.basic_auth &&
         secrets::needs_secrets(basic_credentials(in.basic_auth->username, in.basic_auth->password));
}

bool proxy_bypassed(const ProxyConfig& proxy, const url::Url& target) {
  const std::string host = ascii_lower(target.hostname());
  return std::ranges::any_of(proxy.bypass, [&](const std::string& pattern) {
    if (!pattern.starts_with("*.")) return host == pattern;
    std::string_view suffix = std::string_view(pattern).substr(1);  // ".D"
    return host.size() > suffix.size() && host.ends_with(suffix);
  });
}

std::string_view hop_proxy_host(const std::optional<ProxyConfig>& proxy, const url::Url& target) {
  return proxy && !proxy_bypassed(*proxy, target) ? std::string_view(proxy->host) : std::string_view();
}

Result<PreparedRequest> prepare_request(HttpRequestInput in, const vault::SecretMap* secret_map,
                                        const vault::CertificateRecord* certificate) {
  PreparedRequest out;
  out.id = in.id;

  if (in.timeout_ms < 1 || in.timeout_ms > kMaxTimeoutMs) return fail(ErrorCode::invalid_request);
  out.timeout = std::chrono::milliseconds(in.timeout_ms);

  if (in.method.size() > 32 || !is_http_token(in.method) || iequals(in.method, "TRACE") ||
      iequals(in.method, "CONNECT"))
    return fail(ErrorCode::invalid_request);
  out.method = std::move(in.method);

  if (in.body_base64.size() > kMaxBodyBase64) return fail(ErrorCode::request_too_large);
  if (!in.body) return fail(ErrorCode::invalid_request);
  if (in.body->size() > kMaxRequestBody) return fail(ErrorCode::request_too_large);
  out.body = std::move(*in.body);

  std::string url_text = std::move(in.url);
  auto& used = out.used_secrets;
  if (secret_map) {
    // Each text stops growing past its own limit; the limit is judged after the host checks.
    auto expand_text = [&](std::string& text, std::size_t limit) -> Result<void> {
      auto expanded = secrets::expand(text, *secret_map, used, limit);
      if (!expanded) return std::unexpected(expanded.error());
      if (!valid_utf8(*expanded)) return fail(ErrorCode::invalid_request);
      text = std::move(*expanded);
      return {};
    };
    if (auto done = expand_text(url_text, kMaxUrlBytes); !done) return std::unexpected(done.error());
    for (HeaderEntry& h : in.headers) {
      if (auto done = expand_text(h.value, kMaxRequestHeaderBytes); !done) return std::unexpected(done.error());
    }
    if (secrets::needs_secrets(as_text(out.body))) {
      auto expanded = secrets::expand(as_text(out.body), *secret_map, used, kMaxRequestBody);
      if (!expanded) return std::unexpected(expanded.error());
      out.body = as_bytes(*expanded);  // its size is checked after the hosts
    }
  }

  if (in.basic_auth) {
    if (std::ranges::any_of(in.headers, [](const HeaderEntry& h) { return iequals(h.name, "authorization"); }))
      return fail(ErrorCode::invalid_request);
    const std::string given = basic_credentials(in.basic_auth->username, in.basic_auth->password);
    std::string credentials = given;
    if (secret_map) {
      auto expanded = secrets::expand(given, *secret_map, used, kMaxRequestHeaderBytes);
      if (!expanded) return std::unexpected(expanded.error());
      credentials = std::move(*expanded);
    }
    if (!valid_utf8(credentials)) return fail(ErrorCode::invalid_request);
    std::string value = basic_value(credentials);
    if (credentials != given) {
      // The page sees the Base64 of the credentials as it wrote them, references included.
      out.extra_redactions.push_back({value.substr(6), base64_encode(as_bytes(given))});
    }
    in.headers.push_back({"Authorization", std::move(value)});
  }

  // The proxy's rules are applied in their turn below; the host checks need its host before.
  auto proxy = prepare_proxy(in.proxy);
  const std::optional<ProxyConfig> first_proxy = proxy.value_or(std::nullopt);
  auto first_hop = [&](const url::Url& url) {
    return secrets::Hop{url, hop_proxy_host(first_proxy, url), in.verify_tls};
  };

  auto url = parse_request_url(url_text);
  if (!url) {
    // The length of a URL counts its secrets': one over the limit is refused for their hosts first.
    auto unbounded = url_text.size() > kMaxUrlBytes ? url::parse(url_text) : std::nullopt;
    if (unbounded && !unbounded->host.empty() && !secrets::secrets_allow_hop(used, first_hop(*unbounded)))
      return fail(ErrorCode::secret_host_denied);
    return fail(ErrorCode::invalid_request);
  }
  out.url = std::move(*url);

  if (!secrets::secrets_allow_hop(used, first_hop(out.url))) return fail(ErrorCode::secret_host_denied);
  if (out.body.size() > kMaxRequestBody) return fail(ErrorCode::request_too_large);

  auto headers = prepare_headers(std::move(in.headers));
  if (!headers) return std::unexpected(headers.error());
  out.headers = std::move(*headers);

  if (certificate) {
    if (!secrets::certificate_allows_hop(certificate->hosts, first_hop(out.url)))
      return fail(ErrorCode::certificate_host_denied);
    auto identity = tls::parse_client_identity(certificate->certificate_pem, certificate->key_pem);
    if (!identity) return std::unexpected(identity.error());
    out.client_identity = std::move(*identity);
    out.client_certificate_hosts = certificate->hosts;
  }

  if (in.cookies) {
    auto jar = cookies::build_jar(std::move(*in.cookies));
    if (!jar) return std::unexpected(jar.error());
    out.cookie_jar = std::move(*jar);
  }

  if (!proxy) return std::unexpected(proxy.error());
  out.proxy = std::move(*proxy);

  out.follow_redirects = in.follow_redirects;
  out.verify_tls = in.verify_tls;
  out.http_version = in.http_version;
  out.stream_events = in.stream_events;
  return out;
}

}  // namespace qf::http_client

#include <gtest/gtest.h>

#include <functional>

#include "http_client/input.hpp"
#include "test_files.hpp"

namespace qf::http_client {
namespace {

using Expected = std::optional<ErrorCode>;  // nullopt: accepted

const Json kBase = Json::parse(R"({
  "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "method": "POST",
  "url": "https://example.com/api?q=1",
  "headers": [{"name": "Content-Type", "value": "text/plain"}],
  "bodyBase64": "aGVsbG8=",
  "timeoutMs": 5000,
  "followRedirects": true
})");

using qf::testing::read_file;

vault::SecretMap site_secrets() {
  return {{"token", {"s3cr3t", {"example.com"}, "2026-01-01T00:00:00Z"}},
          {"pw", {"p\xC3\xA4ss", {"example.com", "*.example.com"}, "2026-01-01T00:00:00Z"}},
          {"elsewhere", {"x", {"other.test"}, "2026-01-01T00:00:00Z"}},
          {"big", {std::string(1000, 'B'), {"example.com"}, "2026-01-01T00:00:00Z"}},
          {"marker", {"{{secret:token}}", {"example.com"}, "2026-01-01T00:00:00Z"}}};
}

// Reads and prepares `doc` the way the handler does: secrets are loaded only when needed.
Result<PreparedRequest> run(const Json& doc, const vault::CertificateRecord* certificate = nullptr) {
  auto input = read_http_request_input(doc);
  if (!input) return std::unexpected(input.error());
  const vault::SecretMap secrets = site_secrets();
  return prepare_request(std::move(*input), needs_secrets(*input) ? &secrets : nullptr, certificate);
}

Json patched(std::string_view patch) {
  Json doc = kBase;
  doc.merge_patch(Json::parse(patch));  // a null in the patch removes the member
  return doc;
}

void expect(const Result<PreparedRequest>& result, Expected expected, std::string_view what) {
  if (expected) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().code, *expected) << what;
  } else {
    EXPECT_TRUE(result) << what << " -> " << (result ? "" : result.error().text());
  }
}

std::string headers_json(std::size_t count, std::string_view name, std::size_t value_size) {
  Json headers = Json::array();
  for (std::size_t i = 0; i < count; ++i) headers.push_back({{"name", name}, {"value", std::string(value_size, 'v')}});
  return Json{{"headers", headers}}.dump();
}

std::string body_json(std::size_t bytes, char fill = 'a') {
  std::string body(bytes, fill);
  return Json{{"bodyBase64", base64_encode(Bytes(body.begin(), body.end()))}}.dump();
}

TEST(HttpRequestInput, Rules) {
  const std::pair<std::string, Expected> cases[] = {
      {"{}", std::nullopt},
      // Document shape.
      {R"({"extra": 1})", ErrorCode::invalid_request},
      {R"({"timeoutMs": null})", ErrorCode::invalid_request},
      {R"({"followRedirects": null})", ErrorCode::invalid_request},
      {R"({"headers": null})", ErrorCode::invalid_request},
      {R"({"timeoutMs": "5000"})", ErrorCode::invalid_request},
      {R"({"timeoutMs": 5000.5})", ErrorCode::invalid_request},
      {R"({"headers": [{"name": "a"}]})", ErrorCode::invalid_request},
      {R"({"headers": [{"name": "a", "value": "b", "x": 1}]})", ErrorCode::invalid_request},
      {R"({"headers": {"name": "a", "value": "b"}})", ErrorCode::invalid_request},
      {R"({"verifyTls": false, "httpVersion": "http2", "streamEvents": true})", std::nullopt},
      {R"({"httpVersion": "http1"})", std::nullopt},
      {R"({"httpVersion": "h2"})", ErrorCode::invalid_request},
      {R"({"httpVersion": "AUTO"})", ErrorCode::invalid_request},
      {R"({"basicAuth": {"username": "u"}})", ErrorCode::invalid_request},
      {R"({"basicAuth": {"username": "u", "password": "p", "x": 1}})", ErrorCode::invalid_request},
      {R"({"proxy": {"url": "http://p:3128", "extra": 1}})", ErrorCode::invalid_request},
      {R"({"proxy": {"url": "http://p:3128", "bypass": "a"}})", ErrorCode::invalid_request},
      {R"({"clientCertificate": 5})", ErrorCode::invalid_request},
      {R"({"cookies": {}})", ErrorCode::invalid_request},
      {R"({"cookies": [{"name": "a", "value": "1", "domain": "x.com"}]})", ErrorCode::invalid_request},
      // id: the four forms, either case.
      {R"({"id": "0F8FAD5BD9CB469FA16570867728950E"})", std::nullopt},
      {R"({"id": "{0f8fad5b-d9cb-469f-a165-70867728950e}"})", std::nullopt},
      {R"({"id": "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"})", std::nullopt},
      {R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950"})", ErrorCode::invalid_request},
      {R"({"id": ""})", ErrorCode::invalid_request},
      // timeoutMs.
      {R"({"timeoutMs": 0})", ErrorCode::invalid_request},
      {R"({"timeoutMs": -1})", ErrorCode::invalid_request},
      {R"({"timeoutMs": 1})", std::nullopt},
      {R"({"timeoutMs": 120000})", std::nullopt},
      {R"({"timeoutMs": 120001})", ErrorCode::invalid_request},
      // method.
      {R"({"method": "get"})", std::nullopt},
      {R"({"method": "M-SEARCH"})", std::nullopt},
      {R"({"method": ""})", ErrorCode::invalid_request},
      {R"({"method": "GET "})", ErrorCode::invalid_request},
      {R"({"method": "G(T"})", ErrorCode::invalid_request},
      {R"({"method": "Trace"})", ErrorCode::invalid_request},
      {R"({"method": "connect"})", ErrorCode::invalid_request},
      {R"({"method": "TRACEX"})", std::nullopt},
      {Json{{"method", std::string(32, 'M')}}.dump(), std::nullopt},
      {Json{{"method", std::string(33, 'M')}}.dump(), ErrorCode::invalid_request},
      // bodyBase64.
      {R"({"bodyBase64": ""})", std::nullopt},
      {R"({"bodyBase64": "aGVsbG8"})", ErrorCode::invalid_request},
      {R"({"bodyBase64": "aGVsbG9="})", ErrorCode::invalid_request},  // not canonical
      {R"({"bodyBase64": "aGVs bG8="})", ErrorCode::invalid_request},
      {body_json(1'048'576), std::nullopt},
      {body_json(1'048'577), ErrorCode::request_too_large},
      {Json{{"bodyBase64", std::string(1'398'105, 'A')}}.dump(), ErrorCode::request_too_large},
      {Json{{"bodyBase64", std::string(1'398'104, '*')}}.dump(), ErrorCode::invalid_request},
      // URL.
      {R"({"url": "http://example.com"})", std::nullopt},
      {R"({"url": "HTTPS://EXAMPLE.com:8443/x#f"})", std::nullopt},
      {R"({"url": "http://[::1]:8080/"})", std::nullopt},
      {R"({"url": ""})", ErrorCode::invalid_request},
      {R"({"url": "/relative"})", ErrorCode::invalid_request},
      {R"({"url": "ftp://example.com/"})", ErrorCode::invalid_request},
      {R"({"url": "wss://example.com/"})", ErrorCode::invalid_request},
      {R"({"url": "file:///etc/passwd"})", ErrorCode::invalid_request},
      {R"({"url": "http://user@example.com/"})", ErrorCode::invalid_request},
      {R"({"url": "http://user:pw@example.com/"})", ErrorCode::invalid_request},
      {R"({"url": "http://@example.com/"})", ErrorCode::invalid_request},
      {R"({"url": "http:user@example.com/"})", ErrorCode::invalid_request},
      {R"({"url": "http://example.com/a@b"})", std::nullopt},
      {R"({"url": "http://example.com?a@b"})", std::nullopt},
      {R"({"url": "http://example.com:0/"})", ErrorCode::invalid_request},
      {R"({"url": "http://exa mple.com/"})", ErrorCode::invalid_request},
      {Json{{"url", "http://example.com/" + std::string(16'365, 'p')}}.dump(), std::nullopt},  // 16,384 bytes
      {Json{{"url", "http://example.com/" + std::string(16'366, 'p')}}.dump(), ErrorCode::invalid_request},
      // Headers.
      {R"({"headers": []})", std::nullopt},
      {R"({"headers": [{"name": "Cookie", "value": "a=1"}, {"name": "Authorization", "value": "Bearer x"}]})",
       std::nullopt},
      {R"({"headers": [{"name": "X-Tab", "value": "a\tb"}]})", std::nullopt},
      {R"({"headers": [{"name": "X-Utf8", "value": "caf\u00e9"}]})", std::nullopt},
      {R"({"headers": [{"name": "X-Lf", "value": "a\nb"}]})", ErrorCode::invalid_request},
      {R"({"headers": [{"name": "X-Cr", "value": "a\rb"}]})", ErrorCode::invalid_request},
      {R"({"headers": [{"name": "X-Nul", "value": "a\u0000b"}]})", ErrorCode::invalid_request},
      {R"({"headers": [{"name": "X-Del", "value": "a\u007fb"}]})", ErrorCode::invalid_request},
      {R"({"headers": [{"name": "", "value": "v"}]})", ErrorCode::invalid_request},
      {R"({"headers": [{"name": "X Space", "value": "v"}]})", ErrorCode::invalid_request},
      {R"({"headers": [{"name": "X:Colon", "value": "v"}]})", ErrorCode::invalid_request},
      {headers_json(256, "x-a", 1), std::nullopt},
      {headers_json(257, "x-a", 1), ErrorCode::invalid_request},
      {headers_json(16, "x-a", 4093), std::nullopt},  // 65,536 bytes exactly
      {headers_json(16, "x-a", 4094), ErrorCode::invalid_request},
      // Basic authorisation.
      {R"({"basicAuth": {"username": "u", "password": "p"}})", std::nullopt},
      {R"({"basicAuth": {"username": "u", "password": "p"}, "headers": [{"name": "AUTHORIZATION", "value": "x"}]})",
       ErrorCode::invalid_request},
      {R"({"basicAuth": {"username": "u", "password": "p"}, "headers": [{"name": "X-A", "value": "a\nb"}]})",
       ErrorCode::invalid_request},
      // Cookies.
      {R"({"cookies": []})", std::nullopt},
      {R"({"cookies": [{"name": "a", "value": "1", "domain": "example.com", "path": "/"}]})", std::nullopt},
      {R"({"cookies": [{"name": "a b", "value": "1", "domain": "example.com", "path": "/"}]})",
       ErrorCode::invalid_request},
      {R"({"cookies": [{"name": "a", "value": "1", "domain": "Example.com", "path": "/"}]})",
       ErrorCode::invalid_request},
      // Proxy.
      {R"({"proxy": {"url": "http://proxy.test:3128"}})", std::nullopt},
      {R"({"proxy": {"url": "http://proxy.test/"}})", std::nullopt},
      {R"({"proxy": {"url": "https://proxy.test:3128"}})", ErrorCode::invalid_request},
      {R"({"proxy": {"url": "http://proxy.test:3128/x"}})", ErrorCode::invalid_request},
      {R"({"proxy": {"url": "http://proxy.test:3128/?q"}})", ErrorCode::invalid_request},
      {R"({"proxy": {"url": "http://proxy.test:3128/#f"}})", ErrorCode::invalid_request},
      {R"({"proxy": {"url": "http://u:p@proxy.test:3128"}})", ErrorCode::invalid_request},
      {R"({"proxy": {"url": "http://proxy.test:0"}})", ErrorCode::invalid_request},
      {R"({"proxy": {"url": "proxy.test:3128"}})", ErrorCode::invalid_request},
      {R"({"proxy": {"url": "http://p", "bypass": [""]}})", ErrorCode::invalid_request},
      {Json{{"proxy", {{"url", "http://p"}, {"bypass", std::vector<std::string>(64, "a")}}}}.dump(), std::nullopt},
      {Json{{"proxy", {{"url", "http://p"}, {"bypass", std::vector<std::string>(65, "a")}}}}.dump(),
       ErrorCode::invalid_request},
      {Json{{"proxy", {{"url", "http://p"}, {"bypass", {std::string(253, 'a')}}}}}.dump(), std::nullopt},
      {Json{{"proxy", {{"url", "http://p"}, {"bypass", {std::string(254, 'a')}}}}}.dump(), ErrorCode::invalid_request},
  };
  for (const auto& [patch, expected] : cases) expect(run(patched(patch)), expected, patch.substr(0, 120));
}

TEST(HttpRequestInput, RefusedHeaderNames) {
  for (const char* name : {"TE", "Host", "EXPECT", "upgrade", "Trailer", "Connection", "Keep-Alive", "content-LENGTH",
                           "HTTP2-Settings", "Proxy-Connection", "Transfer-Encoding", "Proxy-Authenticate",
                           "Proxy-Authorization"}) {
    Json doc = kBase;
    doc["headers"].push_back({{"name", name}, {"value", "x"}});
    expect(run(doc), ErrorCode::invalid_request, name);
  }
}

TEST(HttpRequestInput, NullsAreDefaults) {
  Json doc = kBase;
  for (const char* key : {"basicAuth", "proxy", "clientCertificate", "cookies"}) doc[key] = nullptr;
  auto prepared = run(doc);
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(prepared->proxy || prepared->client_identity || prepared->cookie_jar);
  for (const char* key : {"verifyTls", "httpVersion", "streamEvents", "id", "method", "url", "bodyBase64"}) {
    Json bad = kBase;
    bad[key] = nullptr;
    expect(run(bad), ErrorCode::invalid_request, key);
  }
}

TEST(HttpRequestInput, PreparedFields) {
  auto prepared = run(patched(R"({
    "id": "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
    "method": "patch",
    "headers": [{"name": "X-One", "value": "1"}, {"name": "x-one", "value": "2"}, {"name": "Accept", "value": "a/b"}],
    "basicAuth": {"username": "Aladdin", "password": "open sesame"},
    "verifyTls": false, "httpVersion": "http2", "streamEvents": true, "followRedirects": false,
    "cookies": [{"name": "a", "value": "1", "domain": "example.com", "path": "/"}],
    "proxy": {"url": "http://[::1]:3128", "username": "u", "password": "p",
              "bypass": [" [::1] ", "*.Internal.Test", "[[x]]"]}
  })"));
  ASSERT_TRUE(prepared);
  EXPECT_EQ(format_uuid(prepared->id), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(prepared->method, "patch");
  EXPECT_EQ(prepared->url.href(), "https://example.com/api?q=1");
  EXPECT_EQ(prepared->headers, (HeaderList{{"x-one", "1"},
                                           {"x-one", "2"},
                                           {"accept", "a/b"},
                                           {"authorization", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}}));
  EXPECT_EQ(prepared->body, (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(prepared->timeout, std::chrono::milliseconds(5000));
  EXPECT_FALSE(prepared->follow_redirects);
  EXPECT_FALSE(prepared->verify_tls);
  EXPECT_EQ(prepared->http_version, HttpVersion::http2);
  EXPECT_TRUE(prepared->stream_events);
  ASSERT_TRUE(prepared->cookie_jar);
  EXPECT_EQ(prepared->cookie_jar->cookies.size(), 1u);
  ASSERT_TRUE(prepared->proxy);
  EXPECT_EQ(prepared->proxy->host, "[::1]");
  EXPECT_EQ(prepared->proxy->host_kind, url::HostKind::ipv6);
  EXPECT_EQ(prepared->proxy->port, 3128);
  EXPECT_EQ(prepared->proxy->authorization, "Basic dTpw");
  EXPECT_EQ(prepared->proxy->bypass, (std::vector<std::string>{"::1", "*.internal.test", "x"}));
  EXPECT_TRUE(prepared->used_secrets.empty());
  EXPECT_TRUE(prepared->extra_redactions.empty());

  auto plain = run(patched(R"({"proxy": {"url": "http://proxy.test"}})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->proxy->port, 80);
  EXPECT_FALSE(plain->proxy->authorization);
}

TEST(HttpRequestInput, ProxyBypass) {
  ProxyConfig proxy;
  proxy.bypass = {"*.internal.test", "exact.test", "::1", "10.0.0.1"};
  const std::pair<std::string, bool> cases[] = {
      {"http://a.internal.test/", true},     {"http://b.a.INTERNAL.test/", true}, {"http://internal.test/", false},
      {"http://xinternal.test/", false},     {"http://exact.test:81/", true},     {"http://a.exact.test/", false},
      {"http://[0:0::1]/", true},             {"http://10.0.0.1/", true},           {"http://10.0.0.2/", false},
  };
  for (const auto& [url, bypassed] : cases) {
    auto target = url::parse(url);
    ASSERT_TRUE(target) << url;
    EXPECT_EQ(proxy_bypassed(proxy, *target), bypassed) << url;
  }
}

TEST(HttpRequestInput, Secrets) {
  const std::pair<std::string, Expected> cases[] = {
      {R"({"headers": [{"name": "Authorization", "value": "Bearer {{secret:token}}"}]})", std::nullopt},
      {R"({"url": "https://example.com/?k={{secret:token}}"})", std::nullopt},
      {R"({"url": "https://api.example.com/?k={{secret:token}}"})", ErrorCode::secret_host_denied},
      {R"({"url": "https://api.example.com/?k={{secret:pw}}"})", std::nullopt},
      {R"({"headers": [{"name": "A", "value": "{{secret:token}}"}, {"name": "B", "value": "{{secret:elsewhere}}"}]})",
       ErrorCode::secret_host_denied},
      {R"({"headers": [{"name": "A", "value": "{{secret:missing}}"}]})", ErrorCode::secret_not_found},
      {R"({"headers": [{"name": "A", "value": "{{secret:bad name}}"}]})", ErrorCode::invalid_request},
      {R"({"headers": [{"name": "A", "value": "{{secret:token"}]})", ErrorCode::invalid_request},
      {R"({"headers": [{"name": "A", "value": "{{secret:}}"}]})", ErrorCode::invalid_request},
      {R"({"headers": [{"name": "A", "value": "{{secret token}}"}]})", std::nullopt},  // no marker
      // The body is expanded and may grow past the limit only through expansion.
      {Json{{"bodyBase64", base64_encode(Bytes{'{', '{', 's', 'e', 'c', 'r', 'e', 't', ':', 't', 'o', 'k', 'e', 'n', '}', '}'})}}
           .dump(),
       std::nullopt},
      {R"({"basicAuth": {"username": "u", "password": "{{secret:pw}}"}})", std::nullopt},
      {R"({"basicAuth": {"username": "u", "password": "{{secret:nope}}"}})", ErrorCode::secret_not_found},
      {R"({"basicAuth": {"username": "{{secret:elsewhere}}", "password": ""}})", ErrorCode::secret_host_denied},
  };
  for (const auto& [patch, expected] : cases) expect(run(patched(patch)), expected, patch.substr(0, 120));

  // Expansion happens before the body limit is checked again.
  std::string body(1'048'576 - 16, 'a');
  body += "{{secret:big}}";
  while (body.size() < 1'048'576) body += ' ';
  Json doc = kBase;
  doc["bodyBase64"] = base64_encode(Bytes(body.begin(), body.end()));
  expect(run(doc), ErrorCode::request_too_large, "expanded body");

  // Without any reference the vault is not needed.
  EXPECT_FALSE(needs_secrets(read_http_request_input(kBase).value()));
  EXPECT_TRUE(needs_secrets(read_http_request_input(patched(R"({"basicAuth": {"username": "{{secret:", "password": "x}}"}})")).value()));
}

TEST(HttpRequestInput, SecretsAndCertificateThroughAProxy) {
  const std::string dir = QF_SOURCE_DIR "/tests/unit/fixtures/tls/";
  const vault::CertificateRecord record{read_file(dir + "leaf-ec.pem"), read_file(dir + "key-ec-sec1.pem"),
                                        {"*.example.com", "example.com"}};
  const std::string header = R"("headers": [{"name": "A", "value": "{{secret:token}}"}])";
  const std::string proxy = R"("proxy": {"url": "http://proxy.test:3128"})";
  const std::string plain = R"("url": "http://example.com/")";
  struct Case {
    std::string patch;
    Expected expected;
    bool certificate = false;
  };
  const Case cases[] = {
      // In clear through a proxy the secrets do not allow: refused, whichever text holds the secret.
      {"{" + plain + ", " + header + ", " + proxy + "}", ErrorCode::secret_host_denied},
      {R"({"url": "http://example.com/?k={{secret:token}}", )" + proxy + "}", ErrorCode::secret_host_denied},
      {"{" + plain + R"(, "basicAuth": {"username": "u", "password": "{{secret:token}}"}, )" + proxy + "}",
       ErrorCode::secret_host_denied},
      {R"({"verifyTls": false, )" + header + ", " + proxy + "}", ErrorCode::secret_host_denied},
      // A verified TLS tunnel, a bypassed proxy, a proxy the secret allows.
      {"{" + header + ", " + proxy + "}", std::nullopt},
      {"{" + plain + ", " + header + R"(, "proxy": {"url": "http://proxy.test", "bypass": ["example.com"]}})",
       std::nullopt},
      {"{" + plain + R"(, "headers": [{"name": "A", "value": "{{secret:pw}}"}],
           "proxy": {"url": "http://proxy.example.com:3128"}})", std::nullopt},
      {"{" + plain + ", " + header + R"(, "proxy": {"url": "http://proxy.example.com"}})",
       ErrorCode::secret_host_denied},
      // A proxy that breaks its rules is refused for them.
      {"{" + plain + ", " + header + R"(, "proxy": {"url": "https://proxy.test"}})", ErrorCode::invalid_request},
      // The certificate is shown only over TLS, and to an unverified server only where the proxy is allowed.
      {R"({"verifyTls": false, )" + proxy + "}", ErrorCode::certificate_host_denied, true},
      {R"({"verifyTls": false, "proxy": {"url": "http://proxy.example.com"}})", std::nullopt, true},
      {"{" + proxy + "}", std::nullopt, true},
      {"{" + plain + ", " + proxy + "}", std::nullopt, true},
  };
  for (const Case& c : cases) {
    Json doc = patched(c.patch);
    if (c.certificate) doc["clientCertificate"] = "client";
    expect(run(doc, c.certificate ? &record : nullptr), c.expected, c.patch);
  }

  // The proxy's credentials are not expanded: a reference in them reaches the proxy as written.
  auto literal =
      run(patched(R"({"proxy": {"url": "http://proxy.test", "username": "u", "password": "{{secret:token}}"}})"));
  ASSERT_TRUE(literal);
  const std::string credentials = "u:{{secret:token}}";
  EXPECT_EQ(literal->proxy->authorization, "Basic " + base64_encode(Bytes(credentials.begin(), credentials.end())));
  EXPECT_TRUE(literal->used_secrets.empty());
}

// A reference to a secret the target does not allow, padded to every size around each limit that
// its expansion can pass: the answer is the host refusal at every size, so it tells nothing of the
// secret's length. Where the secrets allow the target, the limits hold after expansion.
TEST(HttpRequestInput, HostsAreCheckedBeforeEveryLimitASecretCanPass) {
  const std::string reference = "{{secret:big}}";  // 14 bytes that become 1,000
  const std::size_t growth = 1000 - reference.size();
  auto padded = [&](std::size_t size, char fill) { return std::string(size - reference.size(), fill) + reference; };
  struct Where {
    std::string name;
    std::size_t limit;  // the most bytes allowed after expansion
    std::function<Json(const std::string& host, std::size_t size)> doc;
    ErrorCode over;
  };
  const Where places[] = {
      {"body", kMaxRequestBody,
       [&](const std::string& host, std::size_t size) {
         Json doc = patched(R"({"url": "http://)" + host + R"(/"})");
         const std::string body = padded(size, 'a');
         doc["bodyBase64"] = base64_encode(Bytes(body.begin(), body.end()));
         return doc;
       },
       ErrorCode::request_too_large},
      {"url", kMaxUrlBytes,
       [&](const std::string& host, std::size_t size) {
         const std::string start = "http://" + host + "/?";
         return patched(Json{{"url", start + padded(size - start.size(), 'u')}}.dump());
       },
       ErrorCode::invalid_request},
      {"header", kMaxRequestHeaderBytes,
       [&](const std::string& host, std::size_t size) {
         Json doc = patched(R"({"url": "http://)" + host + R"(/", "headers": []})");
         doc["headers"].push_back({{"name", "X"}, {"value", padded(size - 1, 'h')}});
         return doc;
       },
       ErrorCode::invalid_request},
  };
  for (const Where& where : places) {
    for (std::size_t expanded : {where.limit - growth - 1, where.limit, where.limit + 1, where.limit + growth}) {
      const std::size_t size = expanded - growth;
      const std::string what = where.name + " of " + std::to_string(expanded) + " bytes expanded";
      expect(run(where.doc("other.test", size)), ErrorCode::secret_host_denied, what + ", other host");
      Json proxied = where.doc("example.com", size);
      proxied["proxy"] = {{"url", "http://proxy.test"}};
      expect(run(proxied), ErrorCode::secret_host_denied, what + ", through a proxy");
      expect(run(where.doc("example.com", size)), expanded > where.limit ? Expected(where.over) : std::nullopt,
             what + ", allowed host");
    }
  }
}

TEST(HttpRequestInput, SecretsExpandedAndRecorded) {
  auto prepared = run(patched(R"({
    "url": "https://example.com/{{secret:token}}",
    "headers": [{"name": "X-K", "value": "{{secret:token}}-{{secret:pw}}"}],
    "basicAuth": {"username": "me", "password": "{{secret:pw}}"}
  })"));
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->url.path, "/s3cr3t");
  EXPECT_EQ(prepared->headers[0], (HeaderEntry{"x-k", "s3cr3t-p\xC3\xA4ss"}));
  const std::string credentials = "me:p\xC3\xA4ss";
  const std::string encoded = base64_encode(Bytes(credentials.begin(), credentials.end()));
  EXPECT_EQ(prepared->headers[1], (HeaderEntry{"authorization", "Basic " + encoded}));
  ASSERT_EQ(prepared->used_secrets.size(), 2u);
  EXPECT_EQ(prepared->used_secrets[0].name, "token");
  EXPECT_EQ(prepared->used_secrets[1].name, "pw");
  const std::string given = "me:{{secret:pw}}";
  EXPECT_EQ(prepared->extra_redactions,
            (std::vector<secrets::RedactionRule>{{encoded, base64_encode(Bytes(given.begin(), given.end()))}}));
  // The result shows what the page wrote, never the expanded value.
  EXPECT_EQ(secrets::redact_text("Basic " + encoded + " s3cr3t", prepared->used_secrets, prepared->extra_redactions),
            "Basic " + base64_encode(Bytes(given.begin(), given.end())) + " {{secret:token}}");

  // A secret value holding a marker is sent literally.
  const std::string marker = "{{secret:marker}}", literal = "{{secret:token}}";
  auto body = run(patched(Json{{"bodyBase64", base64_encode(Bytes(marker.begin(), marker.end()))}}.dump()));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->body, Bytes(literal.begin(), literal.end()));
  ASSERT_EQ(body->used_secrets.size(), 1u);
  EXPECT_EQ(body->used_secrets[0].name, "marker");
}

TEST(HttpRequestInput, ClientCertificate) {
  const std::string dir = QF_SOURCE_DIR "/tests/unit/fixtures/tls/";
  vault::CertificateRecord record{read_file(dir + "leaf-ec.pem"), read_file(dir + "key-ec-sec1.pem"), {"*.example.com", "example.com"}};
  Json doc = patched(R"({"clientCertificate": "client"})");
  auto prepared = run(doc, &record);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(prepared->client_identity);
  EXPECT_EQ(prepared->client_identity->chain_size(), 1u);
  EXPECT_EQ(prepared->client_certificate_hosts, record.hosts);

  expect(run(patched(R"({"clientCertificate": "client", "url": "https://other.test/"})"), &record),
         ErrorCode::certificate_host_denied, "host");
  vault::CertificateRecord wrong_key = record;
  wrong_key.key_pem = read_file(dir + "key-rsa-pkcs1.pem");
  expect(run(doc, &wrong_key), ErrorCode::client_certificate_invalid, "key");
  // Host checks come before the certificate is parsed.
  expect(run(patched(R"({"clientCertificate": "client", "url": "https://other.test/"})"), &wrong_key),
         ErrorCode::certificate_host_denied, "order");
}

TEST(HttpRequestUrl, RedirectTargets) {
  auto base = url::parse("https://example.com/a/b?x");
  ASSERT_TRUE(base);
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/c", "https://example.com/c"},
      {"c?y", "https://example.com/a/c?y"},
      {"//other.test/", "https://other.test/"},
      {"http://other.test:8080", "http://other.test:8080/"},
      {"//u@other.test/", std::nullopt},
      {"https://u:p@other.test/", std::nullopt},
      {"/next?to=http://user@host/", "https://example.com/next?to=http://user@host/"},
      {"?r=ws://u:p@h#x://y@z", "https://example.com/a/b?r=ws://u:p@h#x://y@z"},
      {"ws://other.test/", std::nullopt},
      {"https://other.test:0/", std::nullopt},
      {"", "https://example.com/a/b?x"},
      {"/" + std::string(16'383, 'p'), std::nullopt},  // resolves past 16,384 bytes
  };
  for (const auto& [location, href] : cases) {
    auto resolved = parse_request_url(location, &*base);
    EXPECT_EQ(resolved ? std::optional(resolved->href()) : std::nullopt, href) << location;
  }
}

}  // namespace
}  // namespace qf::http_client

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "core/encoding.hpp"
#include "core/utf8.hpp"
#include "http_transport/hop.hpp"
#include "http_transport/result.hpp"
#include "tls/client_config.hpp"

namespace qf::http_transport {
namespace {

url::Url parse(std::string_view text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

TEST(Redirect, FollowsOnlyRedirectStatusesWithALocation) {
  const auto base = parse("https://a.example/dir/page?q=1");
  const HeaderList to_rel{{"location", "../other#f"}};
  for (int status : {301, 302, 303, 307, 308}) {
    auto next = redirect_location(status, to_rel, base);
    ASSERT_TRUE(next && *next) << status;
    EXPECT_EQ((*next)->href(), "https://a.example/other#f");
  }
  for (int status : {200, 300, 304, 305, 306}) EXPECT_EQ(*redirect_location(status, to_rel, base), std::nullopt);
  EXPECT_EQ(*redirect_location(302, {}, base), std::nullopt);
  for (const std::string& bad : std::vector<std::string>{"ftp://x/", "http://user@x/", "http://x:0/", "http://x/\x01", "http://x/\xC3\xA9",
                          "https://" + std::string(16380, 'a') + "/"})
    EXPECT_EQ(redirect_location(302, {{"location", bad}}, base).error().code, ErrorCode::network_error) << bad;
}

TEST(Redirect, CountThenSecretHostsThenScheme) {
  struct Case {
    int followed;
    std::string from, to;
    bool secrets_allowed;
    Result<bool> expected;
  };
  const Case cases[] = {
      {0, "http://a.example/", "https://b.example/", true, true},
      {4, "https://a.example/", "https://b.example/", true, true},
      {5, "http://a.example/", "http://a.example/", true, fail(ErrorCode::network_error)},
      // The count comes first: a sixth redirect fails even where the secrets stop it.
      {5, "http://a.example/", "http://b.example/", false, fail(ErrorCode::network_error)},
      {4, "http://a.example/", "http://b.example/", false, false},
      {4, "https://a.example/", "http://b.example/", false, false},
      {4, "https://a.example/", "http://a.example/", true, fail(ErrorCode::target_denied)},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.followed) + " " + c.from + " -> " + c.to;
    auto follows = follows_redirect(c.followed, parse(c.from), parse(c.to), c.secrets_allowed);
    ASSERT_EQ(follows.has_value(), c.expected.has_value()) << what;
    if (follows)
      EXPECT_EQ(*follows, *c.expected) << what;
    else
      EXPECT_EQ(follows.error().code, c.expected.error().code) << what;
  }
}

TEST(Redirect, RewritesMethodBodyAndHeaders) {
  struct Case {
    int status;
    std::string method, expected;
    bool keeps_body;
  };
  const Case cases[] = {{301, "POST", "GET", false}, {302, "POST", "GET", false}, {301, "PUT", "PUT", true},
                        {303, "PUT", "GET", false},  {303, "HEAD", "HEAD", true}, {307, "POST", "POST", true},
                        {308, "POST", "POST", true}};
  const auto from = parse("http://a.example/x");
  for (const auto& c : cases) {
    std::string method = c.method;
    Bytes body{1, 2};
    HeaderList headers{{"content-type", "t"}, {"authorization", "a"}, {"content-encoding", "gzip"}};
    follow_redirect(c.status, from, parse("http://a.example/y"), method, body, headers);
    EXPECT_EQ(method, c.expected) << c.status << c.method;
    EXPECT_EQ(body.empty(), !c.keeps_body) << c.status << c.method;
    EXPECT_EQ(headers.size(), c.keeps_body ? 3u : 1u) << c.status << c.method;
  }
  // Another origin keeps only the content headers and the accept headers.
  for (auto to : {"https://a.example/y", "http://b.example/y", "http://a.example:81/y"}) {
    std::string method = "PUT";
    Bytes body;
    HeaderList headers{{"accept", "1"}, {"cookie", "c"}, {"authorization", "a"}, {"accept-language", "de"},
                       {"content-type", "t"}, {"x-key", "k"}, {"content-encoding", "br"}};
    follow_redirect(307, from, parse(to), method, body, headers);
    EXPECT_EQ(headers, (HeaderList{{"accept", "1"}, {"accept-language", "de"}, {"content-type", "t"},
                                   {"content-encoding", "br"}}))
        << to;
  }
}

TEST(RequestHead, HostDefaultsAndLength) {
  const auto url = parse("http://[::1]:8080/p?q");
  EXPECT_EQ(host_header(url), "[::1]:8080");
  // The port is kept unless it is the default of the URL's own scheme.
  const std::pair<const char*, const char*> hosts[] = {
      {"https://a.example:443/", "a.example"}, {"ws://Example.com:80/", "example.com"},
      {"wss://a.example:443/", "a.example"},   {"ws://a.example:443/", "a.example:443"},
      {"wss://a.example:80/", "a.example:80"}, {"http://a.example:443/", "a.example:443"},
      {"wss://[::1]:9443/", "[::1]:9443"},
  };
  for (const auto& [text, host] : hosts) EXPECT_EQ(host_header(parse(text)), host) << text;
  const auto sent = sent_headers({{"accept", "text/html"}}, std::string("Basic eA=="));
  EXPECT_EQ(sent, (HeaderList{{"accept", "text/html"},
                              {"user-agent", "Quillforge-Local-Agent/0.4.0"},
                              {"proxy-authorization", "Basic eA=="}}));
  EXPECT_EQ(http1_head("get", "/p?q", url, {{"x", "1"}}, 0), "get /p?q HTTP/1.1\r\nhost: [::1]:8080\r\nx: 1\r\n\r\n");
  EXPECT_EQ(http1_head("POST", "/", url, {}, 0), "POST / HTTP/1.1\r\nhost: [::1]:8080\r\ncontent-length: 0\r\n\r\n");
}

TEST(ProxyTunnel, RequestAndAnswer) {
  EXPECT_EQ(connect_request(parse("https://[2001:db8::1]/x"), std::string("Basic dTpw")),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n");
  EXPECT_TRUE(connect_answer("HTTP/1.1 200 Connection established\r\n\r\n"));
  EXPECT_TRUE(connect_answer("HTTP/1.0 204\r\n\r\n"));
  EXPECT_EQ(connect_answer("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n").error().code,
            ErrorCode::proxy_auth_required);
  for (auto bad : {"HTTP/1.1 403 Forbidden\r\n\r\n", "HTTP/2 200\r\n\r\n", "SSH-2.0\r\n\r\n", "HTTP/1.1 2x0\r\n\r\n",
                   "HTTP/1.1 2000\r\n\r\n"})
    EXPECT_EQ(connect_answer(bad).error().code, ErrorCode::proxy_failed) << bad;
}

TEST(ResponseChecks, LimitsAndEventStreams) {
  HeaderList many(256, HeaderEntry{"a", "b"});
  EXPECT_TRUE(check_response_headers(many));
  many.push_back({"a", "b"});
  EXPECT_FALSE(check_response_headers(many));
  EXPECT_TRUE(check_response_headers({{"n", std::string(131071, 'v')}}));
  EXPECT_FALSE(check_response_headers({{"nn", std::string(131071, 'v')}}));

  EXPECT_FALSE(declares_oversized_body({{"content-length", "16777216"}}));
  EXPECT_TRUE(declares_oversized_body({{"content-length", "+16777217"}}));
  EXPECT_TRUE(declares_oversized_body({{"content-length", "99999999999999999999999"}}));
  EXPECT_FALSE(declares_oversized_body({{"content-length", "0000000000016777216"}}));

  EXPECT_TRUE(is_event_stream(200, {{"content-type", " Text/Event-Stream ; charset=utf-8"}}));
  EXPECT_TRUE(is_event_stream(299, {{"content-type", "text/event-stream"}, {"content-type", "text/html"}}));
  EXPECT_FALSE(is_event_stream(404, {{"content-type", "text/event-stream"}}));
  EXPECT_FALSE(is_event_stream(200, {{"content-type", "text/html"}, {"content-type", "text/event-stream"}}));
  EXPECT_FALSE(is_event_stream(200, {{"content-type", "text/event-stream\x01"}}));
}

TEST(Figures, RoundingEndpointsAndNames) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(round_ms(nanoseconds(1'234'999)), 1.23);
  EXPECT_EQ(round_ms(nanoseconds(1'235'000)), 1.24);
  EXPECT_EQ(format_endpoint(*IpAddress::parse("::1"), 443), "[::1]:443");
  EXPECT_EQ(format_endpoint(*IpAddress::parse("10.0.0.1"), 80), "10.0.0.1:80");
  EXPECT_EQ(reason_phrase(418), "I'm a teapot");
  EXPECT_EQ(reason_phrase(299), "");
  EXPECT_EQ(tls::protocol_name(TLS1_3_VERSION), "TLSv1_3");
  EXPECT_EQ(tls::protocol_name(0x1234), "unknown");
  EXPECT_EQ(tls::cipher_name(TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256"), "TLS13_AES_128_GCM_SHA256");
  EXPECT_EQ(tls::cipher_name(TLS1_2_VERSION, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"),
            "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
  EXPECT_EQ(tls::cipher_name(TLS1_2_VERSION, nullptr), "unknown");
}

TEST(Roots, TheBuiltInSetIsLoaded) {
  X509_STORE* roots = tls::builtin_roots();
  ASSERT_NE(roots, nullptr);
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(roots)), 100);
}

TEST(Result, MembersInOrderAndSecretsScrubbed) {
  Exchange ex;
  ex.status = 200;
  ex.reason = "";
  ex.headers = {{"x-echo", "token s3cr3t"}, {"bad", "\xff"}, {"x-s3cr3t", "1"}};
  const std::string body = "body s3cr3t";
  ex.body.assign(body.begin(), body.end());
  ex.http_version = "HTTP/1.1";
  ex.remote_address = "127.0.0.1:80";
  ex.timings = {1.5, 2, std::nullopt, 3.25, 0};
  ex.final_url = parse("http://h.example/?k=s3cr3t");
  const std::vector<secrets::UsedSecret> used{{"k", "s3cr3t", {"h.example"}, ""}};
  const auto text = result_json(ex, std::chrono::milliseconds(7), Redaction{used, {}},
                                OrderedJson::parse(R"([{"name":"c","value":"v=s3cr3t"}])"));
  EXPECT_EQ(text,
            R"({"status":200,"statusText":"OK","url":"http://h.example/?k={{secret:k}}","headers":[)"
            R"({"name":"x-echo","value":"token {{secret:k}}"},{"name":"bad","value":")" "\xEF\xBF\xBD" R"("},)"
            R"({"name":"x-{{secret:k}}","value":"1"}],)"
            R"("bodyBase64":"Ym9keSB7e3NlY3JldDprfX0=","elapsedMs":7,"httpVersion":"HTTP/1.1",)"
            R"("remoteAddress":"127.0.0.1:80","timings":{"dnsMs":1.5,"connectMs":2.0,"tlsMs":null,)"
            R"("firstByteMs":3.25,"downloadMs":0.0},"redirects":0,"tls":null,)"
            R"("cookies":[{"name":"c","value":"v={{secret:k}}"}]})");

  // Every text the server chose: the reason phrase, header names in any case, a cookie's name,
  // value, domain and path.
  ex.reason = "Fine S3cr3t s3cr3t";
  ex.headers = {{"x-s3cr3t-name", "v"}};
  const std::vector<secrets::UsedSecret> mixed{{"k", "S3cr3t", {"h.example"}, ""}};
  const auto cookie = OrderedJson::parse(
      R"([{"name":"n-S3cr3t","value":"S3cr3t","domain":"s3cr3t.h.example","path":"/S3cr3t","hostOnly":true}])");
  const auto scrubbed = OrderedJson::parse(result_json(ex, std::chrono::milliseconds(7), Redaction{mixed, {}}, cookie));
  EXPECT_EQ(scrubbed["statusText"], "Fine {{secret:k}} s3cr3t");
  EXPECT_EQ(dump_json(scrubbed["headers"]), R"([{"name":"x-{{secret:k}}-name","value":"v"}])");
  EXPECT_EQ(dump_json(scrubbed["cookies"]),
            R"([{"name":"n-{{secret:k}}","value":"{{secret:k}}","domain":"{{secret:k}}.h.example",)"
            R"("path":"/{{secret:k}}","hostOnly":true}])");
}

// The document as the JSON library writes the same members, for comparison with the text written
// directly.
std::string library_result(const Exchange& ex, std::chrono::milliseconds elapsed,
                           const std::optional<OrderedJson>& cookies) {
  OrderedJson out;
  out["status"] = ex.status;
  out["statusText"] = utf8_lossy(ex.http_version != "HTTP/2" && !ex.reason.empty() ? std::string_view(ex.reason)
                                                                                  : reason_phrase(ex.status));
  out["url"] = ex.final_url.href();
  out["headers"] = OrderedJson::array();
  for (const auto& h : ex.headers)
    out["headers"].push_back(OrderedJson{{"name", utf8_lossy(h.name)}, {"value", utf8_lossy(h.value)}});
  out["bodyBase64"] = base64_encode(ex.body);
  out["elapsedMs"] = elapsed.count();
  out["httpVersion"] = ex.http_version;
  out["remoteAddress"] = ex.remote_address;
  out["timings"] = OrderedJson{{"dnsMs", ex.timings.dns_ms}, {"connectMs", ex.timings.connect_ms},
                               {"tlsMs", ex.timings.tls_ms ? OrderedJson(*ex.timings.tls_ms) : OrderedJson(nullptr)},
                               {"firstByteMs", ex.timings.first_byte_ms}, {"downloadMs", ex.timings.download_ms}};
  out["redirects"] = ex.redirects;
  out["tls"] = ex.tls ? OrderedJson{{"protocol", ex.tls->protocol}, {"cipher", ex.tls->cipher}, {"verified", ex.tls->verified}}
                      : OrderedJson(nullptr);
  if (cookies) out["cookies"] = *cookies;
  return dump_json(out);
}

TEST(Result, TextIsWhatTheJsonLibraryWrites) {
  struct Case {
    int status;
    std::string reason, version;
    HeaderList headers;
    Timings timings;
    std::optional<TlsSummary> tls;
    int redirects;
    bool cookies;
  };
  const std::string controls = std::string("a\"b\\c\b\f\n\r\td") + '\0' + "\x01\x1f\x7f e\xC3\xA9 \xF0\x9F\x98\x80";
  const std::vector<Case> cases = {
      {200, "OK", "HTTP/1.1", {}, {}, std::nullopt, 0, false},
      {404, "", "HTTP/2", {{"server", "nginx"}, {"x-odd", controls}}, {0.1, 1e-7, 123456.789, 1e21, 2.5},
       TlsSummary{"TLSv1_3", "TLS13_AES_128_GCM_SHA256", false}, 3, true},
      {299, "Fine \xff\xc0\x80 \xed\xa0\x80", "HTTP/1.0", {{"x-\xfe", "\xe2\x82"}}, {-0.0, 0.001, 17, 1.0 / 3, 1e-300},
       TlsSummary{"TLSv1_2", "ECDHE", true}, 0, false},
  };
  for (const auto& c : cases) {
    Exchange ex;
    ex.status = c.status;
    ex.reason = c.reason;
    ex.http_version = c.version;
    ex.headers = c.headers;
    ex.body = {0, 1, 2, 0xff, 'x'};
    ex.remote_address = "[::1]:8443";
    ex.timings = c.timings;
    ex.tls = c.tls;
    ex.final_url = parse("https://h.example/p%20q?x=\xC3\xA9");
    ex.redirects = c.redirects;
    const std::optional<OrderedJson> cookies =
        c.cookies ? std::optional(OrderedJson::parse(R"([{"name":"c","value":"v","hostOnly":true}])")) : std::nullopt;
    EXPECT_EQ(result_json(ex, std::chrono::milliseconds(c.status), Redaction{}, cookies),
              library_result(ex, std::chrono::milliseconds(c.status), cookies))
        << c.status;
  }
}

}  // namespace
}  // namespace qf::http_transport

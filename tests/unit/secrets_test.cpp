#include <gtest/gtest.h>

#include "secrets/references.hpp"

namespace qf::secrets {
namespace {

url::Url parse_url(std::string_view text) {
  auto url = url::parse(text);
  EXPECT_TRUE(url) << text;
  return url.value_or(url::Url{});
}

TEST(NormalizeHosts, EachEntry) {
  const std::string labels = std::string(49, 'a') + "." + std::string(50, 'b') + "." + std::string(50, 'c') + "." +
                             std::string(50, 'd') + "." + std::string(50, 'e');  // 253 bytes
  struct Case {
    std::string entry;
    std::optional<std::string> pattern;  // nullopt: refused
  };
  const Case cases[] = {
      {" \tExample.COM\n", "example.com"},
      {"\xE3\x80\x80" "example.com\xC2\xA0", "example.com"},  // U+3000, U+00A0
      {"*.Example.com", "*.example.com"},
      {"*.a.b", "*.a.b"},
      {"b\xC3\xBC" "cher.de", "xn--bcher-kva.de"},
      {"127.0.0.1", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"[2001:DB8:0:0::1]", "[2001:db8::1]"},
      {labels, labels},
      {labels + "f", std::nullopt},  // 254 bytes
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"example.com:443", std::nullopt},
      {"example.com:80", std::nullopt},  // a default port is a port too
      {"example.com:", std::nullopt},
      {"[::1]:80", std::nullopt},
      {"http://example.com", std::nullopt},
      {"example.com/path", std::nullopt},
      {"example.com?q", std::nullopt},
      {"example.com#f", std::nullopt},
      {"user@example.com", std::nullopt},
      {"exa mple.com", std::nullopt},
      {"my_host.example.com", std::nullopt},
      {"*.*.example.com", std::nullopt},
      {"*.com", std::nullopt},  // wildcard over one label
      {"*.", std::nullopt},
      {"*.127.0.0.1", std::nullopt},
      {"*.[::1]", std::nullopt},
  };
  for (const Case& c : cases) {
    auto patterns = normalize_hosts(std::vector<std::string>{c.entry});
    if (c.pattern) {
      ASSERT_TRUE(patterns) << c.entry;
      EXPECT_EQ(*patterns, std::vector<HostPattern>{*c.pattern}) << c.entry;
    } else {
      ASSERT_FALSE(patterns) << c.entry << " -> " << patterns->front();
      EXPECT_EQ(patterns.error().code, ErrorCode::invalid_request);
    }
  }
}

TEST(NormalizeHosts, List) {
  EXPECT_EQ(normalize_hosts(std::vector<std::string>{"b.com", "A.com", " B.COM", "*.a.com", "a.com"}).value(),
            (std::vector<HostPattern>{"b.com", "a.com", "*.a.com"}));
  EXPECT_FALSE(normalize_hosts(std::vector<std::string>{}));
  EXPECT_TRUE(normalize_hosts(std::vector<std::string>(16, "a.com")));
  EXPECT_FALSE(normalize_hosts(std::vector<std::string>(17, "a.com")));
  EXPECT_FALSE(normalize_hosts(std::vector<std::string>{"a.com", "a.com:1"}));  // one bad entry spoils the list
}

TEST(HostAllowed, PatternsAgainstUrls) {
  const std::vector<HostPattern> patterns{"*.example.com", "api.test", "[::1]", "10.0.0.1"};
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com/", false},  // a wildcard never matches its own domain
      {"http://a.example.com:8443/x", true},
      {"wss://b.a.example.com", true},
      {"https://xexample.com", false},
      {"https://example.com.evil", false},
      {"https://API.test/", true},
      {"https://api.test.evil", false},
      {"ws://sub.api.test", false},
      {"http://[0:0::1]:80/", true},
      {"http://10.0.0.1", true},
      {"http://10.0.0.2", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(host_allowed(patterns, parse_url(url)), allowed) << url;
  EXPECT_FALSE(host_matches(patterns, ""));
  EXPECT_FALSE(host_matches(patterns, ".example.com"));
  EXPECT_FALSE(host_allowed({}, parse_url("https://a.example.com")));
}

const vault::SecretMap kSecrets{
    {"token", {"s3cr3t", {"api.test"}, "2026-01-01T00:00:00Z"}},
    {"Other.Name-1_x", {"v2", {"*.example.com"}, "2026-01-02T00:00:00Z"}},
    {"loop", {"{{secret:token}}", {"api.test"}, "2026-01-03T00:00:00Z"}},
};

UsedSecret used_copy(const std::string& name) {
  const auto& record = kSecrets.at(name);
  return {name, record.value, record.hosts, record.updated_at};
}

TEST(Expand, Substitutes) {
  struct Case {
    std::string input, output;
    std::vector<std::string> used;
  };
  const Case cases[] = {
      {"Bearer {{secret:token}}", "Bearer s3cr3t", {"token"}},
      {"{{secret:token}}{{secret:token}}", "s3cr3ts3cr3t", {"token"}},
      {"{{secret:Other.Name-1_x}} {{secret:token}} {{secret:Other.Name-1_x}}",
       "v2 s3cr3t v2",
       {"Other.Name-1_x", "token"}},
      {"{{secret:loop}}", "{{secret:token}}", {"loop"}},  // inserted values are not scanned again
      {"{{secret:token}}}", "s3cr3t}", {"token"}},
      {"a {{ b {{secret x {{secret}} }}", "a {{ b {{secret x {{secret}} }}", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    std::vector<UsedSecret> used;
    auto out = expand(c.input, kSecrets, used);
    ASSERT_TRUE(out) << c.input;
    EXPECT_EQ(*out, c.output);
    std::vector<UsedSecret> expected;
    for (const auto& name : c.used) expected.push_back(used_copy(name));
    EXPECT_EQ(used, expected) << c.input;
  }
  // Several fields share one list.
  std::vector<UsedSecret> used;
  ASSERT_TRUE(expand("{{secret:loop}}", kSecrets, used));
  ASSERT_TRUE(expand("x{{secret:token}}{{secret:loop}}", kSecrets, used));
  EXPECT_EQ(used, (std::vector<UsedSecret>{used_copy("loop"), used_copy("token")}));
}

TEST(Expand, Errors) {
  const std::pair<std::string, ErrorCode> cases[] = {
      {"{{secret:a b}}", ErrorCode::invalid_request},
      {"{{secret:}}", ErrorCode::invalid_request},
      {"x {{secret:token", ErrorCode::invalid_request},
      {"{{secret:token}", ErrorCode::invalid_request},
      {"{{secret:", ErrorCode::invalid_request},
      {"{{secret:.token}}", ErrorCode::invalid_request},
      {"{{secret:{{secret:token}}", ErrorCode::invalid_request},
      {"{{secret:" + std::string(65, 'a') + "}}", ErrorCode::invalid_request},
      {"{{secret:missing}}", ErrorCode::secret_not_found},
      {"{{secret:Token}}", ErrorCode::secret_not_found},  // names are case-sensitive
      {"{{secret:token}} {{secret:missing}}", ErrorCode::secret_not_found},
  };
  for (const auto& [input, code] : cases) {
    std::vector<UsedSecret> used;
    auto out = expand(input, kSecrets, used);
    ASSERT_FALSE(out) << input;
    EXPECT_EQ(out.error().code, code) << input;
  }
  std::vector<UsedSecret> used;
  EXPECT_EQ(expand("{{secret:token}}", {}, used).error().code, ErrorCode::secret_not_found);
  EXPECT_TRUE(valid_secret_name(std::string(64, 'a')));
}

TEST(Expand, StopsGrowingPastItsLimitButChecksEveryReference) {
  std::string many;
  for (int i = 0; i < 100'000; ++i) many += "{{secret:token}}";
  std::vector<UsedSecret> used;
  auto out = expand(many + "{{secret:loop}}", kSecrets, used, 100);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 102u);  // whole values until past the limit, then nothing more
  EXPECT_EQ(used, (std::vector<UsedSecret>{used_copy("token"), used_copy("loop")}));
  const std::pair<std::string, ErrorCode> late_errors[] = {
      {many + "{{secret:missing}}", ErrorCode::secret_not_found},
      {many + "{{secret:a b}}", ErrorCode::invalid_request},
  };
  for (const auto& [input, code] : late_errors) {
    std::vector<UsedSecret> list;
    auto failed = expand(input, kSecrets, list, 100);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, code);
  }
  // Up to the limit the text is whole.
  EXPECT_EQ(*expand("ab{{secret:token}}", kSecrets, used, 8), "abs3cr3t");
}

TEST(Expand, NeedsSecrets) {
  EXPECT_TRUE(needs_secrets("a{{secret:"));
  EXPECT_FALSE(needs_secrets("{{secret {{ secret:"));
  const std::string_view texts[] = {"https://a.test/", "x", "Bearer {{secret:t}}"};
  EXPECT_TRUE(needs_secrets(texts));
  EXPECT_FALSE(needs_secrets(std::span(texts, 2)));
}

TEST(SecretsAllowHost, EveryUsedSecretMustAllow) {
  const auto url = parse_url("https://api.test:444/");
  EXPECT_TRUE(secrets_allow_host({}, url));
  EXPECT_TRUE(secrets_allow_host(std::vector{used_copy("token"), used_copy("loop")}, url));
  EXPECT_FALSE(secrets_allow_host(std::vector{used_copy("token"), used_copy("Other.Name-1_x")}, url));
}

TEST(SecretsAllowHop, EveryPartyThatCanReadTheHop) {
  // Allowed for the target only; for the target and the proxy. The certificate's hosts are the first list.
  const std::vector<UsedSecret> target_only{{"t", "v", {"api.test", "[::1]"}, ""}};
  const std::vector<UsedSecret> with_proxy{{"t", "v", {"api.test", "*.corp.test", "[::1]"}, ""}};
  struct Case {
    std::string url, proxy;
    bool verify;
    bool target_only, with_proxy, certificate;
  };
  const Case cases[] = {
      {"http://api.test/", "", false, true, true, true},
      {"http://other.test/", "", true, false, false, false},
      // A plain hop through a proxy is read by the proxy; a certificate is not shown on it.
      {"http://api.test/", "p.corp.test", true, false, true, true},
      {"ws://api.test/", "p.corp.test", true, false, true, true},
      {"http://api.test/", "[::1]", true, true, true, true},
      {"http://api.test/", "corp.test", true, false, false, true},
      // TLS with a verified certificate passes the proxy as a tunnel; unverified, the proxy can answer it.
      {"https://api.test/", "p.corp.test", true, true, true, true},
      {"wss://api.test/", "p.corp.test", true, true, true, true},
      {"https://api.test/", "p.corp.test", false, false, true, false},
      {"wss://api.test/", "p.corp.test", false, false, true, false},
      {"https://api.test/", "", false, true, true, true},
      {"https://other.test/", "p.corp.test", true, false, false, false},
  };
  for (const Case& c : cases) {
    const url::Url target = parse_url(c.url);
    const Hop hop{target, c.proxy, c.verify};
    const std::string what = c.url + " via " + c.proxy + (c.verify ? " verified" : "");
    EXPECT_EQ(secrets_allow_hop(target_only, hop), c.target_only) << what;
    EXPECT_EQ(secrets_allow_hop(with_proxy, hop), c.with_proxy) << what;
    EXPECT_EQ(certificate_allows_hop(target_only.front().hosts, hop), c.certificate) << what;
  }
  EXPECT_TRUE(secrets_allow_hop({}, Hop{parse_url("http://other.test/"), "p.corp.test", false}));
  // Every used secret must allow every reader.
  const std::vector<UsedSecret> both{with_proxy.front(), target_only.front()};
  EXPECT_FALSE(secrets_allow_hop(both, Hop{parse_url("http://api.test/"), "p.corp.test", true}));
}

TEST(LookupCertificate, NameThenVault) {
  const vault::CertificateRecord record{"CERT", "KEY", {"api.test"}, "CN=a", "2030-01-01T00:00:00Z", "now"};
  int loads = 0;
  const CertificateLoader load = [&]() -> Result<vault::CertificateMap> {
    ++loads;
    return vault::CertificateMap{{"client", record}};
  };
  EXPECT_EQ(lookup_certificate("client", load).value(), record);
  EXPECT_EQ(lookup_certificate("Client", load).error().code, ErrorCode::certificate_not_found);
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(lookup_certificate("bad name", load).error().code, ErrorCode::invalid_request);
  EXPECT_EQ(loads, 2);  // the vault is not touched for a bad name
  const CertificateLoader broken = []() -> Result<vault::CertificateMap> { return fail(ErrorCode::vault_corrupt); };
  EXPECT_EQ(lookup_certificate("client", broken).error().code, ErrorCode::vault_corrupt);
}

UsedSecret secret(std::string name, std::string value) { return {std::move(name), std::move(value), {}, ""}; }

TEST(Redact, LongestFirstAndInOrder) {
  const std::vector<UsedSecret> used{secret("short", "abc"), secret("long", "xabcx"), secret("empty", "")};
  struct Case {
    std::string input, output;
    std::vector<RedactionRule> extra;
  };
  const Case cases[] = {
      {"1 xabcx 2 abc 3", "1 {{secret:long}} 2 {{secret:short}} 3", {}},
      {"abcabcab", "{{secret:short}}{{secret:short}}ab", {}},
      {"no secret here", "no secret here", {}},
      {"user:pw abc", "[basic] {{secret:short}}", {{"user:pw", "[basic]"}}},
      // Equal lengths keep their order: the used secret comes before the extra rule.
      {"abc", "{{secret:short}}", {{"abc", "[extra]"}}},
      {"aaa", "Ba", {{"aa", "B"}}},  // occurrences do not overlap
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_text(c.input, used, c.extra), c.output) << c.input;
  }
  // A value of a secret the request did not use is left alone.
  EXPECT_EQ(redact_text("s3cr3t", std::vector{secret("t", "other")}), "s3cr3t");
}

TEST(Redact, TextsShownInLowerCaseMatchAnyCase) {
  const std::vector<UsedSecret> used{secret("Key", "S3cr3T")};
  const std::vector<RedactionRule> extra{{"QmFzaWM=", "[basic]"}};
  EXPECT_EQ(redact_folded_text("x-s3cr3t-qmfzawm=", used, extra), "x-{{secret:Key}}-[basic]");
  EXPECT_EQ(redact_folded_text("X-S3CR3T", used), "X-{{secret:Key}}");
  EXPECT_EQ(redact_text("x-s3cr3t", used), "x-s3cr3t");
  EXPECT_EQ(redact_folded_text("bad \xFF", {}), "bad \xEF\xBF\xBD");
}

TEST(Redact, BytesStayBytesAndTextIsValidUtf8) {
  const std::vector<UsedSecret> used{secret("k", "key\xC3\xA9")};
  const Bytes body{'k', 'e', 'y', 0xC3, 0xA9, 0xFF, 'k', 'e', 'y', 0xC3};
  const std::string redacted = "{{secret:k}}\xFF" "key\xC3";
  EXPECT_EQ(redact_bytes(body, used), Bytes(redacted.begin(), redacted.end()));
  EXPECT_EQ(redact_text(body, used), "{{secret:k}}\xEF\xBF\xBD" "key\xEF\xBF\xBD");

  const std::string kFffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> decoding[] = {
      {"ok \xC3\xA9 \xF0\x9F\x98\x80", "ok \xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", kFffd},                        // truncated sequence: one replacement
      {"\xE2\x82" "A", kFffd + "A"},                  // the breaking byte starts over
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},        // surrogate
      {"\xC0\xAF", kFffd + kFffd},                    // overlong
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
  };
  for (const auto& [input, output] : decoding) EXPECT_EQ(redact_text(input, {}), output);
}

}  // namespace
}  // namespace qf::secrets

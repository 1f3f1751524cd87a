#include <gtest/gtest.h>

#include "cookies/jar.hpp"

namespace qf::cookies {
namespace {

constexpr std::int64_t kNow = 1'767'225'600;  // 2026-01-01T00:00:00Z

url::Url parse_url(std::string_view text) {
  auto url = url::parse(text);
  EXPECT_TRUE(url) << text;
  return url.value_or(url::Url{});
}

Cookie cookie(std::string name, std::string value, std::string domain, std::string path = "/", bool host_only = false) {
  Cookie c{std::move(name), std::move(value), std::move(domain), std::move(path)};
  c.host_only = host_only;
  return c;
}

// The cookie header sent to `url` with the given request headers, or "" when none is sent.
std::string header_for(const CookieJar& jar, std::string_view url, HeaderList headers = {}) {
  cookie_header_for(jar, parse_url(url), headers, kNow);
  std::string out;
  for (const auto& h : headers) {
    if (h.name == "cookie") out += (out.empty() ? "" : " | ") + h.value;
  }
  return out;
}

// The jar after one response to `url` with these Set-Cookie values.
CookieJar after_set_cookies(CookieJar jar, std::string_view url, const std::vector<std::string>& values) {
  HeaderList headers{{"content-type", "text/plain"}};
  for (const auto& v : values) headers.push_back({"set-cookie", v});
  apply_set_cookies(jar, parse_url(url), headers, kNow);
  return jar;
}

TEST(CookieDate, Table) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"6 nOvEmber 1994 8:49:37", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"01 Jan 69 00:00:00", 3124224000},       // 2069
      {"01 Jan 70 00:00:00", 0},                // 1970
      {"29 Feb 2024 12:00:00", 1709208000},      // leap year
      {"29 Feb 2100 12:00:00", std::nullopt},    // not a leap year
      {"29 Feb 2000 00:00:00", 951782400},       // divisible by 400
      {"31 Apr 2024 00:00:00", std::nullopt},
      {"30 Apr 2024 00:00:00", 1714435200},
      {"01 Jan 1601 00:00:00", -11644473600},
      {"31 Dec 1600 23:59:59", std::nullopt},
      {"01 Jan 2024 24:00:00", std::nullopt},
      {"01 Jan 2024 23:60:00", std::nullopt},
      {"01 Jan 2024 23:59:60", std::nullopt},
      {"00 Jan 2024 00:00:00", std::nullopt},
      {"Jan 2024 00:00:00", std::nullopt},       // no day
      {"01 2024 00:00:00", std::nullopt},        // no month
      {"01 Jan 00:00:00", std::nullopt},         // no year
      {"01 Jan 2024", std::nullopt},             // no time
      {"01 Ja 2024 00:00:00", std::nullopt},
      {"01 Jan 20245 00:00:00", std::nullopt},   // a 5-digit year is no year
      {"01x Janfoo 2024GMT 00:00:00zone", 1704067200},  // trailing non-digits are allowed
      {"001 Jan 2024 00:00:00", std::nullopt},   // 3 digits: not a day, then the year is 001 -> missing day
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_cookie_date(text), expected) << text;
}

TEST(BuildJar, Validation) {
  const Cookie good = cookie("a", "1", "example.com", "/");
  EXPECT_TRUE(build_jar({good}));
  EXPECT_TRUE(build_jar(std::vector<Cookie>(300, good)));
  EXPECT_FALSE(build_jar(std::vector<Cookie>(301, good)));
  // 65 cookies of 4,108 bytes go past 262,144 bytes; 63 do not.
  EXPECT_FALSE(build_jar(std::vector<Cookie>(65, cookie("a", std::string(4095, 'v'), "example.com"))));
  EXPECT_TRUE(build_jar(std::vector<Cookie>(63, cookie("a", std::string(4095, 'v'), "example.com"))));

  auto with = [&](auto change) {
    Cookie c = good;
    change(c);
    return build_jar({c}).has_value();
  };
  EXPECT_FALSE(with([](Cookie& c) { c.name = ""; }));
  EXPECT_FALSE(with([](Cookie& c) { c.name = "a b"; }));
  EXPECT_FALSE(with([](Cookie& c) { c.name = "a=b"; }));
  EXPECT_FALSE(with([](Cookie& c) { c.name = "caf\xC3\xA9"; }));
  EXPECT_FALSE(with([](Cookie& c) { c.value = std::string(4096, 'v'); }));
  EXPECT_TRUE(with([](Cookie& c) { c.value = std::string(4095, 'v'); }));
  EXPECT_FALSE(with([](Cookie& c) { c.value = "x;y"; }));
  EXPECT_FALSE(with([](Cookie& c) { c.value = "x\ty"; }));
  EXPECT_FALSE(with([](Cookie& c) { c.value = "x\x7Fy"; }));
  EXPECT_FALSE(with([](Cookie& c) { c.value = "x\xC2\x85y"; }));  // U+0085
  EXPECT_TRUE(with([](Cookie& c) { c.value = "caf\xC3\xA9 \"q\""; }));
  EXPECT_FALSE(with([](Cookie& c) { c.domain = "Example.com"; }));
  EXPECT_FALSE(with([](Cookie& c) { c.domain = ".example.com"; }));
  EXPECT_FALSE(with([](Cookie& c) { c.domain = ""; }));
  EXPECT_FALSE(with([](Cookie& c) { c.domain = std::string(254, 'a'); }));
  EXPECT_FALSE(with([](Cookie& c) { c.path = ""; }));
  EXPECT_FALSE(with([](Cookie& c) { c.path = "docs"; }));
  EXPECT_FALSE(with([](Cookie& c) { c.path = "/" + std::string(1024, 'p'); }));
  EXPECT_FALSE(with([](Cookie& c) { c.path = "/a;b"; }));
}

TEST(ReadCookie, Members) {
  auto read = [](std::string_view text) { return read_cookie(Json::parse(text)); };
  auto c = read(R"({"name":"a","value":"1","domain":"x.com","path":"/","hostOnly":true,"sameSite":"whatever","expires":5})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->host_only);
  EXPECT_EQ(c->same_site, "whatever");
  EXPECT_EQ(c->expires, 5);
  EXPECT_EQ(dump_json(cookie_json(*c)),
            R"({"name":"a","value":"1","domain":"x.com","path":"/","hostOnly":true,"secure":false,"httpOnly":false,"sameSite":"whatever","expires":5})");
  EXPECT_FALSE(read(R"({"name":"a","value":"1","domain":"x.com"})"));
  EXPECT_FALSE(read(R"({"name":"a","value":"1","domain":"x.com","path":"/","other":1})"));
  EXPECT_FALSE(read(R"({"name":"a","value":"1","domain":"x.com","path":"/","expires":null})"));
  EXPECT_FALSE(read(R"({"name":"a","value":"1","domain":"x.com","path":"/","expires":1.5})"));
  EXPECT_FALSE(read(R"({"name":"a","value":"1","domain":"x.com","path":"/","secure":"yes"})"));
}

TEST(CookieHeader, Selection) {
  Cookie expired = cookie("old", "1", "example.com");
  expired.expires = kNow;
  Cookie later = cookie("later", "1", "example.com");
  later.expires = kNow + 1;
  Cookie secure = cookie("sec", "1", "example.com");
  secure.secure = true;
  CookieJar jar{{cookie("dom", "1", "example.com"), cookie("host", "1", "example.com", "/", true), expired, later,
                 secure, cookie("docs", "1", "example.com", "/docs"), cookie("slash", "1", "example.com", "/docs/"),
                 cookie("ip", "1", "10.0.0.1"), cookie("v6", "1", "::1")},
                {}};
  const std::pair<std::string, std::string> cases[] = {
      {"http://example.com/", "dom=1; host=1; later=1"},
      {"https://example.com/", "dom=1; host=1; later=1; sec=1"},
      {"http://sub.example.com/", "dom=1; later=1"},
      {"http://a.b.EXAMPLE.com/", "dom=1; later=1"},
      {"http://xexample.com/", ""},
      {"http://example.com.evil/", ""},
      {"http://example.com/docs", "docs=1; dom=1; host=1; later=1"},
      {"http://example.com/docs/", "slash=1; docs=1; dom=1; host=1; later=1"},
      {"http://example.com/docs/a", "slash=1; docs=1; dom=1; host=1; later=1"},
      {"http://example.com/docsx", "dom=1; host=1; later=1"},
      {"http://example.com/Docs", "dom=1; host=1; later=1"},
      {"http://10.0.0.1/", "ip=1"},
      {"http://[::1]:8080/", "v6=1"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(header_for(jar, url), expected) << url;
}

TEST(CookieHeader, LongestPathFirstThenJarOrder) {
  CookieJar jar{{cookie("r", "1", "a.com", "/"), cookie("ab", "2", "a.com", "/a/b"), cookie("r2", "3", "a.com", "/"),
                 cookie("a", "4", "a.com", "/a")},
                {}};
  EXPECT_EQ(header_for(jar, "http://a.com/a/b/c"), "ab=2; a=4; r=1; r2=3");
}

TEST(CookieHeader, CallerHeaders) {
  CookieJar jar{{cookie("a", "1", "a.com"), cookie("b", "2", "a.com")}, {}};
  EXPECT_EQ(header_for(jar, "http://a.com/", {{"cookie", "a=9"}}), "a=9; b=2");
  EXPECT_EQ(header_for(jar, "http://a.com/", {{"cookie", " a =9; flag"}, {"cookie", "c=3"}}), " a =9; flag; c=3; b=2");
  // A caller value that is not visible ASCII is dropped; its names do not count.
  EXPECT_EQ(header_for(jar, "http://a.com/", {{"cookie", "a=\xC3\xA9"}}), "a=1; b=2");
  // No jar cookie applies: the caller's headers stay exactly as they were.
  EXPECT_EQ(header_for(jar, "http://b.com/", {{"cookie", "a=\xC3\xA9"}, {"cookie", "z=1"}}), "a=\xC3\xA9 | z=1");
  HeaderList headers{{"accept", "*/*"}, {"cookie", "x=1"}, {"user-agent", "t"}};
  cookie_header_for(jar, parse_url("http://a.com/"), headers, kNow);
  EXPECT_EQ(headers, (HeaderList{{"accept", "*/*"}, {"user-agent", "t"}, {"cookie", "x=1; a=1; b=2"}}));
}

TEST(SetCookie, Parsing) {
  struct Case {
    std::string url;
    std::string set_cookie;
    std::optional<Cookie> stored;  // nullopt: skipped
  };
  auto make = [](std::string name, std::string value, std::string domain, std::string path, bool host_only,
                 auto... change) {
    Cookie c = cookie(std::move(name), std::move(value), std::move(domain), std::move(path), host_only);
    (change(c), ...);
    return c;
  };
  auto secure = [](Cookie& c) { c.secure = true; };
  const Case cases[] = {
      {"http://example.com/a/b", "  id = 42 ", make("id", "42", "example.com", "/a", true)},
      {"http://example.com/a", "id=", make("id", "", "example.com", "/", true)},
      {"http://example.com/", "id", std::nullopt},
      {"http://example.com/", "=1", std::nullopt},
      {"http://example.com/", "a b=1", std::nullopt},
      {"http://example.com/", "a=1\x7F", std::nullopt},
      {"http://example.com/", "a=caf\xC3\xA9", std::nullopt},  // not visible ASCII
      {"http://example.com/", "a=" + std::string(4096, 'v'), std::nullopt},
      {"http://example.com/", "a=" + std::string(4095, 'v'), make("a", std::string(4095, 'v'), "example.com", "/", true)},
      {"http://www.example.com/", "a=1; Domain=.EXAMPLE.Com", make("a", "1", "example.com", "/", false)},
      {"http://www.example.com/", "a=1; Domain=other.com", std::nullopt},
      {"http://www.example.com/", "a=1; Domain=xample.com", std::nullopt},
      {"http://example.com/", "a=1; Domain=com", std::nullopt},
      {"http://localhost/", "a=1; Domain=localhost", make("a", "1", "localhost", "/", true)},
      {"http://10.0.0.1/", "a=1; Domain=0.0.1", std::nullopt},
      {"http://10.0.0.1/", "a=1; Domain=10.0.0.1", make("a", "1", "10.0.0.1", "/", true)},
      {"http://[::1]/", "a=1", make("a", "1", "::1", "/", true)},
      {"http://example.com/", "a=1; Domain=", make("a", "1", "example.com", "/", true)},
      {"http://example.com/x/y", "a=1; Path=/p", make("a", "1", "example.com", "/p", true)},
      {"http://example.com/x/y", "a=1; Path=p", make("a", "1", "example.com", "/x", true)},
      {"http://example.com/x/y", "a=1; Path=/p; Path", make("a", "1", "example.com", "/x", true)},
      {"http://example.com/x/y", "a=1; Path=/" + std::string(1024, 'p'), make("a", "1", "example.com", "/x", true)},
      {"http://example.com/x/y?q=/z", "a=1", make("a", "1", "example.com", "/x", true)},
      // Nothing is stored that the page could not send back.
      {"http://example.com/" + std::string(1024, 'p') + "/y", "a=1", std::nullopt},
      {"http://example.com/" + std::string(1023, 'p') + "/y", "a=1",
       make("a", "1", "example.com", "/" + std::string(1023, 'p'), true)},
      {"http://example.com/" + std::string(1024, 'p') + "/y", "a=1; Path=/", make("a", "1", "example.com", "/", true)},
      {"https://example.com/", "a=1; Secure; HttpOnly; SameSite=lax",
       make("a", "1", "example.com", "/", true, secure, [](Cookie& c) {
         c.http_only = true;
         c.same_site = "Lax";
       })},
      {"https://example.com/", "a=1; samesite=STRICT; SameSite=bogus", make("a", "1", "example.com", "/", true)},
      {"https://example.com/", "a=1; SameSite=None", make("a", "1", "example.com", "/", true, [](Cookie& c) {
         c.same_site = "None";
       })},
      {"http://example.com/", "a=1; Secure", std::nullopt},
      {"https://example.com/", "__Secure-a=1", std::nullopt},
      {"https://example.com/", "__Secure-a=1; Secure; Domain=example.com",
       make("__Secure-a", "1", "example.com", "/", false, secure)},
      {"https://example.com/x/", "__Host-a=1; Secure; Path=/", make("__Host-a", "1", "example.com", "/", true, secure)},
      {"https://example.com/x/", "__Host-a=1; Secure", std::nullopt},  // default path /x
      {"https://example.com/", "__Host-a=1; Secure; Domain=example.com", std::nullopt},
      {"https://example.com/", "__host-a=1", make("__host-a", "1", "example.com", "/", true)},
      {"http://example.com/", "a=1; Expires=Wed, 01 Jan 2031 00:00:00 GMT",
       make("a", "1", "example.com", "/", true, [](Cookie& c) { c.expires = 1924992000; })},
      {"http://example.com/", "a=1; Expires=tomorrow", make("a", "1", "example.com", "/", true)},
      {"http://example.com/", "a=1; Max-Age=60; Expires=Wed, 01 Jan 2031 00:00:00 GMT",
       make("a", "1", "example.com", "/", true, [](Cookie& c) { c.expires = kNow + 60; })},
      {"http://example.com/", "a=1; Max-Age=99999999999999999999999",
       make("a", "1", "example.com", "/", true, [](Cookie& c) { c.expires = INT64_MAX; })},
      {"http://example.com/", "a=1; Max-Age=+60", make("a", "1", "example.com", "/", true)},
      {"http://example.com/", "a=1; Max-Age=1e3", make("a", "1", "example.com", "/", true)},
  };
  for (const Case& c : cases) {
    CookieJar jar = after_set_cookies({}, c.url, {c.set_cookie});
    if (c.stored) {
      ASSERT_EQ(jar.cookies.size(), 1u) << c.set_cookie;
      EXPECT_EQ(jar.cookies[0], *c.stored) << c.set_cookie;
      EXPECT_EQ(jar.changes, jar.cookies) << c.set_cookie;
    } else {
      EXPECT_TRUE(jar.cookies.empty() && jar.changes.empty()) << c.set_cookie;
    }
  }
}

TEST(SetCookie, RemovalAndReplacement) {
  CookieJar jar = build_jar({cookie("a", "1", "example.com", "/", true), cookie("b", "2", "example.com", "/", true),
                             cookie("c", "3", "example.com", "/", true)})
                      .value();
  jar = after_set_cookies(std::move(jar), "http://example.com/",
                          {"b=new", "a=1; Max-Age=0", "c=3; Expires=Sun, 06 Nov 1994 08:49:37 GMT",
                           "gone=1; Max-Age=-5", "d=4", "b=newer"});
  EXPECT_EQ(jar.cookies, (std::vector<Cookie>{cookie("b", "newer", "example.com", "/", true),
                                              cookie("d", "4", "example.com", "/", true)}));
  Cookie tomb_a = cookie("a", "1", "example.com", "/", true);
  tomb_a.expires = 0;
  Cookie tomb_c = cookie("c", "3", "example.com", "/", true);
  tomb_c.expires = 0;
  EXPECT_EQ(jar.changes, (std::vector<Cookie>{tomb_a, tomb_c, cookie("d", "4", "example.com", "/", true),
                                              cookie("b", "newer", "example.com", "/", true)}));
  // A cookie of another path is another cookie.
  jar = after_set_cookies(std::move(jar), "http://example.com/", {"b=p; Path=/p; Max-Age=0"});
  EXPECT_EQ(jar.cookies.size(), 2u);
}

TEST(SetCookie, LimitsAndEviction) {
  std::vector<Cookie> full;
  for (int i = 0; i < 300; ++i) full.push_back(cookie("c" + std::to_string(i), "v", "example.com", "/", true));
  CookieJar jar = after_set_cookies(build_jar(full).value(), "http://example.com/", {"new=1"});
  ASSERT_EQ(jar.cookies.size(), 300u);
  EXPECT_EQ(jar.cookies.front().name, "c1");
  EXPECT_EQ(jar.cookies.back().name, "new");
  ASSERT_EQ(jar.changes.size(), 2u);
  EXPECT_EQ(jar.changes[0].name, "c0");
  EXPECT_EQ(jar.changes[0].expires, 0);
  EXPECT_EQ(jar.changes[1].name, "new");

  // The byte budget evicts as many old cookies as the new one needs.
  std::vector<Cookie> big(64, cookie("a", std::string(4080, 'v'), "example.com"));
  for (int i = 0; i < 64; ++i) big[i].name = "n" + std::to_string(i);  // 64 x 4,096 bytes
  jar = after_set_cookies(build_jar(big).value(), "http://example.com/", {"z=" + std::string(4000, 'w')});
  EXPECT_EQ(jar.cookies.size(), 64u);
  EXPECT_EQ(jar.cookies.front().name, "n1");

  std::vector<std::string> many;
  for (int i = 0; i < 51; ++i) many.push_back("k" + std::to_string(i) + "=1");
  jar = after_set_cookies({}, "http://example.com/", many);
  EXPECT_EQ(jar.cookies.size(), 50u);
  EXPECT_EQ(jar.cookies.back().name, "k49");
  // Skipped values count towards the 50.
  many.insert(many.begin(), "bad");
  EXPECT_EQ(after_set_cookies({}, "http://example.com/", many).cookies.size(), 49u);
}

}  // namespace
}  // namespace qf::cookies

// URL parsing against the WHATWG conformance data (web-platform-tests) and a few direct checks.
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace qf::url {
namespace {

using nlohmann::json;

bool is_surrogate_escape(std::string_view text, std::size_t i, unsigned low, unsigned high) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
  const unsigned value = std::stoul(std::string(text.substr(i + 2, 4)), nullptr, 16);
  return value >= low && value <= high;
}

// The data holds a few unpaired UTF-16 surrogates ("\ud900"), which a browser turns into U+FFFD
// before it parses a URL; do the same so that the JSON reader accepts them.
std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {
      out.append(text, i, 2);  // some other escape, possibly "\\"
      ++i;
      continue;
    }
    const bool high = is_surrogate_escape(text, i, 0xD800, 0xDBFF);
    if (high && is_surrogate_escape(text, i + 6, 0xDC00, 0xDFFF)) {
      out.append(text, i, 12);
      i += 11;
    } else if (high || is_surrogate_escape(text, i, 0xDC00, 0xDFFF)) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out += text[i];
    }
  }
  return out;
}

json load_cases(const std::string& name) {
  std::ifstream file(std::string(QF_TESTDATA_DIR "/url/") + name);
  std::stringstream text;
  text << file.rdbuf();
  return json::parse(replace_lone_surrogates(text.str()), nullptr, /*allow_exceptions=*/false);
}

// Counts of one conformance run. A case on a skip list is still run: if it passes, that is
// reported, so the lists cannot grow stale.
struct Tally {
  int selected = 0, passed = 0, skipped = 0;
  int long_labels = 0;  // host cases left out by needs_long_idna_label

  void record(const std::string& what, const std::string& problem, bool skip) {
    ++selected;
    if (skip) {
      ++skipped;
      if (problem.empty()) ADD_FAILURE() << what << " passes now: take it off the skip list";
    } else if (problem.empty()) {
      ++passed;
    } else {
      ADD_FAILURE() << what << ": " << problem;
    }
  }
  void print(const char* name) const {
    std::cout << name << ": " << passed << " of " << selected << " selected cases pass (" << skipped
              << " skipped as libidn2 differences)";
    if (long_labels > 0) std::cout << "; " << long_labels << " left out for labels over 63 octets";
    std::cout << "\n";
  }
};

bool is_served_scheme(std::string_view scheme) { return default_port(scheme).has_value(); }

// The scheme that `input` names, read as the parser does (after stripping surrounding C0 controls
// and spaces and dropping tabs and newlines); empty when it names none.
std::string named_scheme(std::string_view input) {
  std::string scheme;
  std::size_t i = 0;
  while (i < input.size() && static_cast<unsigned char>(input[i]) <= 0x20) ++i;
  for (; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') return scheme;
    const bool later_ok = !scheme.empty() && (std::isdigit(c) || c == '+' || c == '-' || c == '.');
    if (!std::isalpha(c) && !later_ok) return "";
    scheme += static_cast<char>(std::tolower(c));
  }
  return "";
}

// urltestdata.json selection: a case is in scope when every URL it involves is one this parser
// serves. The base, when there is one, must name http, https, ws or wss; the input must name one
// of those schemes too, or name none at all (a relative reference against the base, or, with no
// base, an input that has to fail). Cases with other schemes (file, data, blob, mailto, javascript,
// ftp, non-special ones) are left out, as those URLs are refused by design.
bool in_scope(const json& test) {
  if (!test["base"].is_null() && !is_served_scheme(named_scheme(test["base"].get<std::string>()))) return false;
  const std::string scheme = named_scheme(test["input"].get<std::string>());
  return scheme.empty() || is_served_scheme(scheme);
}

std::string search_of(const Url& url) { return url.query && !url.query->empty() ? "?" + *url.query : ""; }
std::string hash_of(const Url& url) { return url.fragment && !url.fragment->empty() ? "#" + *url.fragment : ""; }
std::string port_of(const Url& url) { return url.port ? std::to_string(*url.port) : ""; }

// The first member of the URL API that differs from the expectation, or "" when all agree.
std::string first_mismatch(const Url& url, const json& want) {
  const std::pair<const char*, std::string> got[] = {
      {"href", url.href()},
      {"protocol", url.scheme + ":"},
      {"username", url.username},
      {"password", url.password},
      {"host", url.port ? url.host + ":" + port_of(url) : url.host},
      {"hostname", url.host},
      {"port", port_of(url)},
      {"pathname", url.path},
      {"search", search_of(url)},
      {"hash", hash_of(url)},
      {"origin", url.origin()},
  };
  for (const auto& [member, value] : got) {
    if (want.contains(member) && want[member].get<std::string>() != value) {
      return std::string(member) + " is \"" + value + "\", expected \"" + want[member].get<std::string>() + "\"";
    }
  }
  return "";
}

std::string url_case_problem(const json& test) {
  std::optional<Url> base;
  if (!test["base"].is_null()) {
    base = parse(test["base"].get<std::string>());
    if (!base) return "the base does not parse";
  }
  const auto url = parse(test["input"].get<std::string>(), base ? &*base : nullptr);
  if (test.value("failure", false)) return url ? "parsed as " + url->href() + ", expected failure" : "";
  if (!url) return "failed, expected " + test["href"].get<std::string>();
  return first_mismatch(*url, test);
}

// "%e2%98%83" is U+2603 SNOWMAN, which UTS #46 accepts and libidn2's IDNA2008 table refuses (see
// url_idna_skips.txt for more of the kind).
const std::set<std::string> kUrlTestSkips = {"https://%e2%98%83"};

TEST(UrlConformance, UrlTestData) {
  if (std::string_view(QF_TESTDATA_DIR).empty()) GTEST_SKIP() << "conformance data not found";
  const json cases = load_cases("urltestdata.json");
  ASSERT_TRUE(cases.is_array());
  Tally tally;
  for (const json& test : cases) {
    if (!test.is_object() || !in_scope(test)) continue;
    const std::string input = test["input"];
    tally.record("input " + json(input).dump() + " base " + test["base"].dump(), url_case_problem(test),
                 kUrlTestSkips.contains(input));
  }
  tally.print("urltestdata");
  EXPECT_GT(tally.passed, 400);
}

// Hosts that libidn2 converts differently from UTS #46, with the reasons, in url_idna_skips.txt.
std::set<std::string> load_idna_skips() {
  std::ifstream file(QF_SOURCE_DIR "/tests/unit/url_idna_skips.txt");
  std::set<std::string> skips;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line[0] != '#') skips.insert(json::parse(line).get<std::string>());
  }
  return skips;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// libidn2 refuses to produce a label longer than 63 octets (the DNS limit), which the URL Standard
// does not check. Such cases are left out by this rule rather than listed.
bool needs_long_idna_label(const json& test) {
  if (test["output"].is_null() || is_ascii(test["input"].get<std::string>())) return false;
  std::stringstream output(test["output"].get<std::string>());
  for (std::string label; std::getline(output, label, '.');) {
    if (label.size() > 63 && label.starts_with("xn--")) return true;
  }
  return false;
}

// A host case is run as the URL "http://" + input + "/".
std::string host_case_problem(const json& test) {
  const auto url = parse("http://" + test["input"].get<std::string>() + "/");
  if (test["output"].is_null()) return url ? "gave host \"" + url->host + "\", expected failure" : "";
  const std::string want = test["output"];
  if (!url) return "failed, expected \"" + want + "\"";
  if (url->host != want || url->href() != "http://" + want + "/") {
    return "gave " + url->href() + ", expected host \"" + want + "\"";
  }
  return "";
}

// toascii.json and IdnaTestV2.json: every host case but the empty input (which "http:///" cannot
// carry) and those that need a label longer than 63 octets.
Tally run_host_cases(const json& cases) {
  const std::set<std::string> skips = load_idna_skips();
  EXPECT_FALSE(skips.empty());
  Tally tally;
  for (const json& test : cases) {
    if (!test.is_object() || test["input"] == "") continue;
    if (needs_long_idna_label(test)) {
      ++tally.long_labels;
      continue;
    }
    const std::string input = test["input"];
    tally.record("host " + json(input).dump(), host_case_problem(test), skips.contains(input));
  }
  return tally;
}

TEST(UrlConformance, ToAscii) {
  if (std::string_view(QF_TESTDATA_DIR).empty()) GTEST_SKIP() << "conformance data not found";
  const Tally tally = run_host_cases(load_cases("toascii.json"));
  tally.print("toascii");
  EXPECT_GT(tally.passed, 50);
}

TEST(UrlConformance, IdnaTestV2) {
  if (std::string_view(QF_TESTDATA_DIR).empty()) GTEST_SKIP() << "conformance data not found";
  const Tally tally = run_host_cases(load_cases("IdnaTestV2.json"));
  tally.print("IdnaTestV2");
  EXPECT_GT(tally.passed, 2000);
}

TEST(Url, AccessorsAndOriginSerialisation) {
  struct Case {
    const char* input;
    const char* origin;
    const char* hostname;
    std::uint16_t port;
    const char* target;
  };
  const Case cases[] = {
      {"HTTP://User:Pw@Example.COM:80/a/../b?q#f", "http://example.com", "example.com", 80, "/b?q"},
      {"https://[0:0::1]:8443", "https://[::1]:8443", "::1", 8443, "/"},
      {"wss://0x7f.1/chat?", "wss://127.0.0.1", "127.0.0.1", 443, "/chat?"},
      {"ws://b\xC3\xBC" "cher.de:443/", "ws://xn--bcher-kva.de:443", "xn--bcher-kva.de", 443, "/"},
  };
  for (const Case& c : cases) {
    const auto url = parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
    EXPECT_EQ(url->hostname(), c.hostname) << c.input;
    EXPECT_EQ(url->effective_port(), c.port) << c.input;
    EXPECT_EQ(url->request_target(), c.target) << c.input;
  }
  const auto with_credentials = parse("http://a%20b:p%40ss@h/");
  ASSERT_TRUE(with_credentials);
  EXPECT_EQ(with_credentials->username, "a%20b");
  EXPECT_EQ(with_credentials->password, "p%40ss");
  EXPECT_EQ(with_credentials->origin(), "http://h");
}

TEST(Url, ExactOriginCheck) {
  const std::string not_absolute = "origin must be an absolute HTTP(S) origin";
  const std::string not_exact = "origin must be exact, for example http://127.0.0.1:4321";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://127.0.0.1:4321", std::nullopt},
      {"https://app.example.com", std::nullopt},
      {"http://[::1]:8080", std::nullopt},
      {"http://127.0.0.1:4321/", not_exact},
      {"HTTP://127.0.0.1:4321", not_exact},
      {"http://127.0.0.1:80", not_exact},
      {"https://app.example.com:443", not_exact},
      {"https://App.example.com", not_exact},
      {"http://127.0.0.1:4321/path", not_exact},
      {"http://user@127.0.0.1:4321", not_exact},
      {"http://127.0.0.1:4321?", not_exact},
      {"http://127.0.0.1:4321#", not_exact},
      {"ws://127.0.0.1:4321", not_exact},
      {"mailto:someone@example.com", not_exact},
      {"127.0.0.1:4321", not_absolute},
      {"app.example.com", not_absolute},
      {"http://", not_absolute},
      {"", not_absolute},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(exact_origin_error(text), error) << text;
}

TEST(Url, HostParser) {
  struct Case {
    const char* input;
    std::optional<HostKind> kind;  // nullopt: the host is invalid
    const char* text;
  };
  const Case cases[] = {
      {"EXAMPLE.com.", HostKind::domain, "example.com."},
      {"b%C3%BCcher.DE", HostKind::domain, "xn--bcher-kva.de"},
      {"0x7f.1", HostKind::ipv4, "127.0.0.1"},
      {"0300.0250.0.1", HostKind::ipv4, "192.168.0.1"},
      {"4294967295", HostKind::ipv4, "255.255.255.255"},
      {"1.2.3.4.", HostKind::ipv4, "1.2.3.4"},
      {"[0:0:0:0:0:FFFF:7f00:1]", HostKind::ipv6, "[::ffff:7f00:1]"},
      {"[1:0:0:2:0:0:0:3]", HostKind::ipv6, "[1:0:0:2::3]"},
      {"[::1.2.3.4]", HostKind::ipv6, "[::102:304]"},
      {"4294967296", std::nullopt, ""},
      {"1.2.3.4.5", std::nullopt, ""},
      {"example.0x", std::nullopt, ""},  // ends in a number that is not an address
      {"1.256.0.0", std::nullopt, ""},
      {"[::1", std::nullopt, ""},
      {"[1::2::3]", std::nullopt, ""},
      {"[::1.2.3.04]", std::nullopt, ""},
      {"exa mple.com", std::nullopt, ""},
      {"ex%00ample.com", std::nullopt, ""},
      {"ex%ample.com", std::nullopt, ""},
      {"%ff.com", std::nullopt, ""},  // not UTF-8 once decoded
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto host = parse_host(c.input);
    ASSERT_EQ(host.has_value(), c.kind.has_value()) << c.input;
    if (!host) continue;
    EXPECT_EQ(host->kind, *c.kind) << c.input;
    EXPECT_EQ(host->text, c.text) << c.input;
    if (host->kind == HostKind::ipv4) {
      EXPECT_EQ(host->address.to_string(), c.text);
    }
  }
  EXPECT_EQ(parse_host("[::ffff:7f00:1]")->address, IpAddress::parse("::ffff:127.0.0.1"));
}

TEST(Url, RefusesOtherSchemesAndMalformedText) {
  const auto base = parse("https://example.com/dir/page");
  ASSERT_TRUE(base);
  const char* refused[] = {
      "file:///etc/passwd", "file:x", "ftp://example.com/", "javascript:alert(1)", "data:text/plain,x",
      "mailto:a@example.com", "blob:https://example.com/x", "foo://example.com/", "http://example.com/\xC3",
      "http://ex\xFF" "ample.com/", "http://[::1]x/", "http://example.com:65536/", "http://user@/",
  };
  for (const char* input : refused) EXPECT_FALSE(parse(input, &*base)) << input;
  EXPECT_EQ(parse("//other.example/x", &*base)->href(), "https://other.example/x");
  EXPECT_EQ(parse("wss:chat", &*base)->href(), "wss://chat/");
  EXPECT_EQ(parse(" \t../up?#\n", &*base)->href(), "https://example.com/up?#");
}

}  // namespace
}  // namespace qf::url

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "whois/lookup.hpp"

namespace qf::whois {
namespace {

using namespace std::string_literals;

TEST(WhoisQuery, Validation) {
  struct Case {
    std::string in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"  example.com\t", "example.com"},
      {"AS64496", "AS64496"},
      {"-T dn,ace -V Md5.2 example.com", "-T dn,ace -V Md5.2 example.com"},
      {"1-2-3", "1-2-3"},
      {"\u00e9xample", "\u00e9xample"},
      {std::string(255, 'q'), "*"},
      {std::string(254, 'q') + "\u00e9", "*"},  // 255 characters, 256 bytes
      {std::string(256, 'q'), nullptr},
      {"", nullptr},
      {" \u3000 ", nullptr},
      {"a\nb", nullptr},
      {"a\rb", nullptr},
      {"a\x7F", nullptr},
      {"a\u0085b", nullptr},
      {"a\0b"s, nullptr},
      {"64496-64511", nullptr},
      {"http://example.com", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = validate_query(c.in);
    if (!c.out) {
      EXPECT_EQ(got, fail(ErrorCode::invalid_request)) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      if (std::string_view(c.out) != "*") {
        EXPECT_EQ(*got, c.out) << c.in;
      }
    }
  }
}

Result<WhoisLookupRequest> parse(std::string_view body) {
  auto json = parse_json_strict(body);
  if (!json) return std::unexpected(json.error());
  return parse_whois_lookup_request(*json);
}

TEST(WhoisRequest, ReadsAndRefuses) {
  auto ok = parse(R"({"query":" example.com ","server":"[192.0.2.1]","timeoutMs":200})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->query, "example.com");
  EXPECT_EQ(ok->server, "192.0.2.1");
  EXPECT_EQ(ok->timeout.count(), 200);
  EXPECT_TRUE(parse(R"({"query":"x","server":"whois.example","timeoutMs":10000})"));
  for (const char* body : {
           R"({"query":"x","server":"whois.example","timeoutMs":199})",
           R"({"query":"x","server":"whois.example","timeoutMs":10001})",
           R"({"query":"x","server":"whois.example"})",
           R"({"query":"x","timeoutMs":500})",
           R"({"server":"whois.example","timeoutMs":500})",
           R"({"query":"x","server":"whois.example","timeoutMs":500,"port":43})",
           R"({"query":"x","query":"y","server":"whois.example","timeoutMs":500})",
           R"({"query":1,"server":"whois.example","timeoutMs":500})",
           R"({"query":"x","server":"whois.example","timeoutMs":"500"})",
           R"({"query":"a\nb","server":"whois.example","timeoutMs":500})",
           R"({"query":"x","server":"whois.example:43","timeoutMs":500})",
           R"({"query":"x","server":"whois example","timeoutMs":500})",
           R"({"query":"x","server":"[whois.example]","timeoutMs":500})",
       }) {
    EXPECT_EQ(parse(body), fail(ErrorCode::invalid_request)) << body;
  }
}

// Feeds reads of the given sizes (0: end of stream) until the buffer says stop.
AnswerBuffer feed(const std::vector<std::size_t>& reads) {
  AnswerBuffer answer;
  for (std::size_t n : reads) {
    EXPECT_LE(n, answer.next_read_size());
    const std::vector<std::uint8_t> bytes(n, 'x');
    if (!answer.take(bytes)) break;
  }
  return answer;
}

TEST(WhoisAnswer, KeepsAtMost64KiBAndNotesMore) {
  const std::vector<std::size_t> sixteen_full(16, AnswerBuffer::kReadSize);
  // Exactly 65,536 bytes, then the end of the stream on the one-byte probe.
  auto exact = sixteen_full;
  exact.push_back(0);
  auto a = feed(exact);
  EXPECT_EQ(a.bytes().size(), AnswerBuffer::kLimit);
  EXPECT_FALSE(a.truncated());
  // One more byte arrives on the probe.
  auto more = sixteen_full;
  more.push_back(1);
  auto b = feed(more);
  EXPECT_EQ(b.bytes().size(), AnswerBuffer::kLimit);
  EXPECT_TRUE(b.truncated());
  // A read that brings more than still fits keeps what fits.
  std::vector<std::size_t> ragged(16, 4000);
  ragged.push_back(4096);
  ragged.push_back(4096);
  auto c = feed(ragged);
  EXPECT_EQ(c.bytes().size(), AnswerBuffer::kLimit);
  EXPECT_TRUE(c.truncated());
  // A short answer.
  auto d = feed({10, 0});
  EXPECT_EQ(d.bytes().size(), 10u);
  EXPECT_FALSE(d.truncated());
}

TEST(WhoisLookup, PolicyDenialSendsNothing) {
  bool asked = false;
  net::TargetCheck deny = [&](const IpAddress& address, std::uint16_t port) -> Result<void> {
    asked = true;
    EXPECT_EQ(address.to_string(), "192.0.2.1");
    EXPECT_EQ(port, 43);
    return fail(ErrorCode::target_denied);
  };
  EXPECT_EQ(lookup({"example.com", "192.0.2.1", std::chrono::milliseconds(500)}, deny, CancelToken()),
            fail(ErrorCode::target_denied));
  EXPECT_TRUE(asked);
}

TEST(WhoisLookup, JsonMembersInOrder) {
  WhoisResult r{"example.com", "whois.example", *IpAddress::parse("2001:db8::43"), WhoisStatus::timeout, 512, false,
                ""};
  EXPECT_EQ(dump_json(to_json(r)),
            R"({"query":"example.com","server":"whois.example","port":43,"address":"2001:db8::43",)"
            R"("status":"timeout","elapsedMs":512,"truncated":false,"text":""})");
}

}  // namespace
}  // namespace qf::whois

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dns/answer.hpp"
#include "dns/request.hpp"
#include "dns/resolver.hpp"

extern char** environ;

namespace qf::dns {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

// ---- name rules ----

struct NameCase {
  const char* input;
  RecordType type;
  const char* expected;  // nullptr: refused
};

const NameCase kNameCases[] = {
    {"Example.COM", RecordType::a, "example.com"},
    {"  example.com.. \t", RecordType::mx, "example.com"},
    {"\u3000example.com\u00a0", RecordType::a, "example.com"},  // Unicode white space is trimmed
    {"_sip._tcp.example.com", RecordType::txt, "_sip._tcp.example.com"},
    {"a-b.c_", RecordType::a, "a-b.c_"},
    {"1.2.3", RecordType::a, "1.2.3"},  // not an address: an ordinary name
    {"192.0.2.10", RecordType::ptr, "10.2.0.192.in-addr.arpa"},
    {"192.0.2.10.", RecordType::ptr, "10.2.0.192.in-addr.arpa"},
    {"2001:db8::abc", RecordType::ptr,
     "c.b.a.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
    {"::ffff:1.2.3.4", RecordType::ptr, "4.0.3.0.2.0.1.0.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa"},
    {"192.0.2.10", RecordType::a, nullptr},
    {"2001:db8::1", RecordType::aaaa, nullptr},
    {"", RecordType::a, nullptr},
    {" \t ", RecordType::a, nullptr},
    {".", RecordType::a, nullptr},
    {"...", RecordType::a, nullptr},
    {".example.com", RecordType::a, nullptr},
    {"a..b", RecordType::a, nullptr},
    {"-a.com", RecordType::a, nullptr},
    {"a-.com", RecordType::a, nullptr},
    {"a.-b", RecordType::a, nullptr},
    {"a b.com", RecordType::a, nullptr},
    {"a\u00a0b.com", RecordType::a, nullptr},
    {"a\tb", RecordType::a, nullptr},
    {"a\u0085b", RecordType::a, nullptr},
    {"http://example.com", RecordType::a, nullptr},
    {"example.com/x", RecordType::a, nullptr},
    {"user@example.com", RecordType::a, nullptr},
    {"a\\b", RecordType::a, nullptr},
    {"b\u00fccher.de", RecordType::a, nullptr},
    {"a:b", RecordType::a, nullptr},
    {"a*.com", RecordType::a, nullptr},
};

TEST(DnsName, NormalisesOrRefuses) {
  for (const auto& c : kNameCases) {
    const auto got = normalize_query_name(c.input, c.type);
    if (c.expected) {
      ASSERT_TRUE(got) << c.input;
      EXPECT_EQ(*got, c.expected) << c.input;
    } else {
      EXPECT_EQ(got, fail(ErrorCode::invalid_request)) << c.input;
    }
  }
}

TEST(DnsName, LengthLimits) {
  const std::string label63(63, 'a');
  EXPECT_TRUE(normalize_query_name(label63 + ".com", RecordType::a));
  EXPECT_FALSE(normalize_query_name(std::string(64, 'a') + ".com", RecordType::a));
  // 253 characters pass, 254 do not; trailing dots count before they are removed.
  std::string name = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name.size(), 253u);
  EXPECT_TRUE(normalize_query_name(name, RecordType::a));
  EXPECT_FALSE(normalize_query_name(name + ".", RecordType::a));
  // Surrounding white space does not count.
  EXPECT_TRUE(normalize_query_name("  " + name + "  ", RecordType::a));
}

// ---- request body ----

Result<DnsLookupRequest> parse(std::string_view body) {
  auto json = parse_json_strict(body);
  if (!json) return std::unexpected(json.error());
  return parse_dns_lookup_request(*json);
}

TEST(DnsRequest, ReadsNameAndType) {
  auto r = parse(R"({"name":"Example.com.","type":"MX"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "example.com");
  EXPECT_EQ(r->type, RecordType::mx);
  for (auto t : kRecordTypes) {
    auto typed = parse(R"({"name":"192.0.2.1","type":")" + std::string(t.name) + R"("})");
    EXPECT_EQ(typed.has_value(), t.type == RecordType::ptr) << t.name;
  }
}

TEST(DnsRequest, RefusesMalformedBodies) {
  for (const char* body : {
           R"({"name":"example.com","type":"a"})",
           R"({"name":"example.com","type":"ANY"})",
           R"({"name":"example.com","type":"SRV"})",
           R"({"name":"example.com"})",
           R"({"type":"A"})",
           R"({"name":"example.com","type":"A","extra":1})",
           R"({"name":"example.com","type":"A","type":"A"})",
           R"({"name":5,"type":"A"})",
           R"({"name":"example.com","type":null})",
           R"(["example.com","A"])",
           R"({"name":"-bad","type":"A"})",
       }) {
    EXPECT_EQ(parse(body), fail(ErrorCode::invalid_request)) << body;
  }
}

// ---- answer messages ----

// Builds a response message: header, one question, answer records.
class MessageBuilder {
 public:
  explicit MessageBuilder(std::uint16_t answers) {
    u16(0x1234), u16(0x8180), u16(1), u16(answers), u16(0), u16(0);
    question_at_ = bytes_.size();
    name({"example", "com"}), u16(1), u16(1);
  }
  MessageBuilder& u16(std::uint16_t v) {
    bytes_.push_back(v >> 8), bytes_.push_back(v & 0xFF);
    return *this;
  }
  MessageBuilder& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  MessageBuilder& raw(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  MessageBuilder& name(std::vector<std::string> labels) {
    for (const auto& l : labels) bytes_.push_back(l.size()), raw(l);
    bytes_.push_back(0);
    return *this;
  }
  // A compression pointer to the question name ("example.com").
  MessageBuilder& pointer_to_question() { return u16(0xC000 | question_at_); }
  // Owner, type, class IN, ttl; then `rdata` writes the data and its length is filled in.
  template <class F>
  MessageBuilder& record(std::uint16_t type, std::uint32_t ttl, F rdata) {
    pointer_to_question().u16(type).u16(1).u32(ttl);
    const std::size_t length_at = bytes_.size();
    u16(0);
    rdata(*this);
    const std::size_t length = bytes_.size() - length_at - 2;
    bytes_[length_at] = length >> 8, bytes_[length_at + 1] = length & 0xFF;
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t question_at_ = 0;
};

TEST(DnsAnswer, ReadsEveryTypeInOrder) {
  MessageBuilder m(9);
  m.record(5, 60, [](auto& b) { b.name({"www", "example", "com"}); });
  m.record(1, 61, [](auto& b) { b.raw("\xC0\x00\x02\x0A"sv); });
  m.record(28, 62, [](auto& b) { b.raw(std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01"); });
  m.record(15, 63, [](auto& b) { b.u16(10).name({"mail"}); });
  m.record(2, 64, [](auto& b) { b.pointer_to_question(); });
  m.record(16, 65, [](auto& b) { b.raw("\x05" "first" "\x06" "second"); });
  m.record(6, 66, [](auto& b) { b.name({"ns1"}).name({"hostmaster"}).u32(2024010101).u32(1200).u32(180).u32(1209600).u32(300); });
  m.record(12, 67, [](auto& b) { b.name({}); });
  m.record(39, 68, [](auto& b) { b.name({"other"}); });  // DNAME: not one of ours, skipped
  auto records = read_answer_records(m.bytes());
  ASSERT_TRUE(records);
  const std::vector<DnsRecord> expected = {
      {"example.com", RecordType::cname, 60, "www.example.com", {}},
      {"example.com", RecordType::a, 61, "192.0.2.10", {}},
      {"example.com", RecordType::aaaa, 62, "2001:db8::1", {}},
      {"example.com", RecordType::mx, 63, "mail", 10},
      {"example.com", RecordType::ns, 64, "example.com", {}},
      {"example.com", RecordType::txt, 65, "firstsecond", {}},
      {"example.com", RecordType::soa, 66, "ns1 hostmaster 2024010101 1200 180 1209600 300", {}},
      {"example.com", RecordType::ptr, 67, ".", {}},
  };
  EXPECT_EQ(*records, expected);
}

TEST(DnsAnswer, CutsAndReplacesText) {
  MessageBuilder m(3);
  // Two 255-byte strings: each keeps 253 bytes. Then a record of 65 strings, which is skipped.
  m.record(16, 1, [](auto& b) { b.raw("\xFF" + std::string(255, 'x') + "\xFF" + std::string(255, 'y')); });
  m.record(16, 2, [](auto& b) {
    for (int i = 0; i < 65; ++i) b.raw("\x01z");
  });
  m.record(16, 3, [](auto& b) { b.raw("\x04" "ok\xFF!"); });
  auto records = read_answer_records(m.bytes());
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].data, std::string(253, 'x') + std::string(253, 'y'));
  EXPECT_EQ((*records)[1].data, "ok\xEF\xBF\xBD!");
}

TEST(DnsAnswer, EscapesOddLabelsAndCutsLongNames) {
  MessageBuilder m(2);
  m.record(5, 1, [](auto& b) { b.name({"a.b", "\xC3\x01"}); });
  std::vector<std::string> labels(5, std::string(60, 'n'));  // 304 bytes of text
  m.record(12, 1, [&](auto& b) { b.name(labels); });
  auto records = read_answer_records(m.bytes());
  ASSERT_TRUE(records);
  EXPECT_EQ((*records)[0].data, "a\\.b.\\195\\001");
  EXPECT_EQ((*records)[1].data.size(), kMaxTextBytes);
}

TEST(DnsAnswer, KeepsAtMost64Records) {
  MessageBuilder m(70);
  for (int i = 0; i < 70; ++i) m.record(1, i, [](auto& b) { b.raw("\x0A\x00\x00\x01"sv); });
  auto records = read_answer_records(m.bytes());
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), kMaxRecords);
  EXPECT_EQ(records->back().ttl, 63u);
}

TEST(DnsAnswer, RefusesBrokenMessages) {
  MessageBuilder ok(1);
  ok.record(1, 1, [](auto& b) { b.raw("\x0A\x00\x00\x01"sv); });
  auto cut = ok.bytes();
  cut.pop_back();
  MessageBuilder short_a(1);
  short_a.record(1, 1, [](auto& b) { b.raw("\x0A\x00\x00"sv); });
  MessageBuilder loop(1);
  loop.record(5, 1, [](auto& b) { b.u16(0xC000 | static_cast<std::uint16_t>(b.bytes().size())); });
  MessageBuilder long_name(1);  // the name runs past its record data into the next bytes
  long_name.record(2, 1, [](auto& b) { b.raw("\x03" "abc"); }).raw(std::string(1, '\0'));
  for (const auto& message : {cut, short_a.bytes(), loop.bytes(), long_name.bytes(), std::vector<std::uint8_t>(5)}) {
    EXPECT_EQ(read_answer_records(message), fail(ErrorCode::dns_unavailable));
  }
}

TEST(DnsAnswer, RecordsParsedByTheSystemFollowTheSameRules) {
  using platform::DnsRecordFields;
  auto fields = [](std::uint16_t type, std::string owner) {
    DnsRecordFields f;
    f.type = type;
    f.owner = std::move(owner);
    f.ttl = 30;
    return f;
  };
  auto a = fields(1, "www.example.com");
  a.address = *IpAddress::parse("192.0.2.10");
  auto aaaa = fields(28, "www.example.com");
  aaaa.address = *IpAddress::parse("fe80::1");
  aaaa.address->scope_id = 3;
  auto mx = fields(15, "example.com");
  mx.host = "mail.example.com";
  mx.preference = 10;
  auto soa = fields(6, "example.com");
  soa.host = "ns1";
  soa.mailbox = "hostmaster";
  soa.numbers = {2024010101, 1200, 180, 1209600, 300};
  auto txt = fields(16, "txt.example.com");
  txt.strings = {std::string(255, 'x'), "ok\xFF!"};
  auto many = fields(16, "many.example.com");
  many.strings.assign(65, "z");
  auto ptr = fields(12, "");
  auto other = fields(39, "dname.example.com");
  const std::vector<DnsRecordFields> parsed = {a, aaaa, mx, soa, txt, many, ptr, other};
  auto records = read_answer_records(parsed);
  ASSERT_TRUE(records);
  const std::vector<DnsRecord> expected = {
      {"www.example.com", RecordType::a, 30, "192.0.2.10", {}},
      {"www.example.com", RecordType::aaaa, 30, "fe80::1", {}},
      {"example.com", RecordType::mx, 30, "mail.example.com", 10},
      {"example.com", RecordType::soa, 30, "ns1 hostmaster 2024010101 1200 180 1209600 300", {}},
      {"txt.example.com", RecordType::txt, 30, std::string(253, 'x') + "ok\xEF\xBF\xBD!", {}},
      {".", RecordType::ptr, 30, ".", {}},
  };
  EXPECT_EQ(*records, expected);

  EXPECT_EQ(read_answer_records(std::vector<DnsRecordFields>(70, a))->size(), kMaxRecords);
  auto a_without_address = fields(1, "x");
  auto aaaa_with_v4 = fields(28, "x");
  aaaa_with_v4.address = a.address;
  for (const auto& broken : {a_without_address, aaaa_with_v4})
    EXPECT_EQ(read_answer_records(std::vector<DnsRecordFields>{broken}), fail(ErrorCode::dns_unavailable));
}

TEST(DnsAnswer, JsonMembersInOrder) {
  DnsAnswer answer{"example.com", RecordType::mx, DnsStatus::noerror,
                   {{"example.com", RecordType::mx, 30, "mail.example.com", 10},
                    {"example.com", RecordType::cname, 5, "x.example.com", {}}}};
  EXPECT_EQ(dump_json(to_json(answer)),
            R"({"name":"example.com","type":"MX","status":"noerror","records":[)"
            R"({"name":"example.com","type":"MX","ttl":30,"data":"mail.example.com","preference":10},)"
            R"({"name":"example.com","type":"CNAME","ttl":5,"data":"x.example.com","preference":null}]})");
  EXPECT_EQ(dump_json(to_json(DnsAnswer{"gone.test", RecordType::a, DnsStatus::nxdomain, {}})),
            R"({"name":"gone.test","type":"A","status":"nxdomain","records":[]})");
}

// ---- lookups against a real server ----

// A free UDP port on 127.0.0.1, and optionally the socket that holds it (a server that never
// answers).
int bind_udp(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  socklen_t len = sizeof in;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  port = ntohs(in.sin_port);
  return fd;
}

class DnsServer : public ::testing::Test {
 protected:
  // dnsmasq also listens on TCP at the port, which another program may hold: a start that ends
  // at once is tried again on another port.
  static void SetUpTestSuite() {
    for (int attempt = 0; attempt < 5 && !start(); ++attempt) {
    }
  }
  static bool start() {
    int held = bind_udp(port_);
    ::close(held);
    const std::string p = "--port=" + std::to_string(port_);
    std::vector<std::string> args = {
        "dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", p, "--listen-address=127.0.0.1",
        "--bind-interfaces", "--auth-ttl=30", "--auth-server=ns1.zone.test,127.0.0.1",
        "--auth-zone=zone.test,192.0.2.0/24,2001:db8::/64",
        "--auth-soa=2024010101,hostmaster.zone.test,1200,180,1209600",
        "--host-record=www.zone.test,192.0.2.10,2001:db8::10", "--cname=alias.zone.test,www.zone.test",
        "--mx-host=zone.test,mail.zone.test,10", "--txt-record=txt.zone.test,first,second",
        "--ptr-record=10.2.0.192.in-addr.arpa,www.zone.test"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      return true;  // not installed: the tests skip
    }
    // Wait until it answers.
    for (int i = 0; i < 50; ++i) {
      if (query("www.zone.test", RecordType::a)) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return false;
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void SetUp() override {
    if (!pid_) GTEST_SKIP() << "dnsmasq is not available";
  }

  static Result<DnsAnswer> query(std::string name, RecordType type, std::uint16_t port = 0) {
    LookupOptions options;
    options.servers = "127.0.0.1:" + std::to_string(port ? port : port_);
    options.try_timeout = 1s;
    options.tries = 2;
    return lookup({std::move(name), type}, CancelToken(), options);
  }

  static inline pid_t pid_ = 0;
  static inline std::uint16_t port_ = 0;
};

TEST_F(DnsServer, AnswersEveryType) {
  struct Case {
    const char* name;
    RecordType type;
    const char* json;
  };
  const Case cases[] = {
      {"www.zone.test", RecordType::a,
       R"([{"name":"www.zone.test","type":"A","ttl":30,"data":"192.0.2.10","preference":null}])"},
      {"www.zone.test", RecordType::aaaa,
       R"([{"name":"www.zone.test","type":"AAAA","ttl":30,"data":"2001:db8::10","preference":null}])"},
      {"alias.zone.test", RecordType::a,
       R"([{"name":"alias.zone.test","type":"CNAME","ttl":30,"data":"www.zone.test","preference":null},)"
       R"({"name":"www.zone.test","type":"A","ttl":30,"data":"192.0.2.10","preference":null}])"},
      {"alias.zone.test", RecordType::cname,
       R"([{"name":"alias.zone.test","type":"CNAME","ttl":30,"data":"www.zone.test","preference":null}])"},
      {"zone.test", RecordType::mx,
       R"([{"name":"zone.test","type":"MX","ttl":30,"data":"mail.zone.test","preference":10}])"},
      {"zone.test", RecordType::ns,
       R"([{"name":"zone.test","type":"NS","ttl":30,"data":"ns1.zone.test","preference":null}])"},
      {"zone.test", RecordType::soa,
       R"([{"name":"zone.test","type":"SOA","ttl":30,)"
       R"("data":"ns1.zone.test hostmaster.zone.test 2024010101 1200 180 1209600 30","preference":null}])"},
      {"txt.zone.test", RecordType::txt,
       R"([{"name":"txt.zone.test","type":"TXT","ttl":30,"data":"firstsecond","preference":null}])"},
      {"10.2.0.192.in-addr.arpa", RecordType::ptr,
       R"([{"name":"10.2.0.192.in-addr.arpa","type":"PTR","ttl":30,"data":"www.zone.test","preference":null}])"},
  };
  for (const auto& c : cases) {
    auto answer = query(c.name, c.type);
    ASSERT_TRUE(answer) << c.name << " " << answer.error().text();
    EXPECT_EQ(answer->status, DnsStatus::noerror) << c.name;
    EXPECT_EQ(dump_json(to_json(*answer)["records"]), c.json) << c.name;
  }
}

TEST_F(DnsServer, AbsentNameAndMissingType) {
  auto absent = query("absent.zone.test", RecordType::a);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->status, DnsStatus::nxdomain);
  EXPECT_TRUE(absent->records.empty());
  auto nodata = query("txt.zone.test", RecordType::mx);
  ASSERT_TRUE(nodata);
  EXPECT_EQ(nodata->status, DnsStatus::nodata);
  EXPECT_TRUE(nodata->records.empty());
}

TEST_F(DnsServer, SilentServerTimesOutAndCancelEndsAtOnce) {
  std::uint16_t silent_port = 0;
  const int silent = bind_udp(silent_port);
  LookupOptions options;
  options.servers = "127.0.0.1:" + std::to_string(silent_port);
  options.try_timeout = 200ms;
  options.tries = 2;  // 200 ms, then 400 ms
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup({"www.zone.test", RecordType::a}, CancelToken(), options), fail(ErrorCode::dns_timeout));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 2s);

  options.try_timeout = 10s;
  CancelToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup({"www.zone.test", RecordType::a}, cancel, options), fail(ErrorCode::cancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  canceller.join();
  ::close(silent);
}

TEST_F(DnsServer, ServerThatRefusesIsUnavailable) {
  std::uint16_t closed_port = 0;
  ::close(bind_udp(closed_port));  // nothing listens: the query is refused by the host
  EXPECT_EQ(query("www.zone.test", RecordType::a, closed_port), fail(ErrorCode::dns_unavailable));
}

}  // namespace
}  // namespace qf::dns

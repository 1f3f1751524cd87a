#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/blocking_pool.hpp"
#include "core/cancel.hpp"
#include "core/encoding.hpp"
#include "core/ip_address.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

TEST(Base64, RoundTripsAndRefusesNonCanonicalText) {
  std::string every_byte(256, '\0');
  for (int i = 0; i < 256; ++i) every_byte[i] = static_cast<char>(i);
  const std::string samples[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3),
                                 "fifteen bytes..", every_byte, every_byte.substr(1)};
  for (const auto& s : samples) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    auto text = base64_encode(bytes);
    EXPECT_EQ(text.size(), base64_size(s.size()));
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), s);
  }
  EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("foobar"), 6)),
            "Zm9vYmFy");
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm9v YmFy", "Zg==Zg==", "Z===", "-_8=", "Zm9v\n",
                          "Zm=vYmFy", "Zm9\xffYmFy", "\x80m9vYmFy", "Zm9vYm-yZm9v"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Base64Encoder, AnySplitOfTheBytesGivesTheTextOfTheWhole) {
  std::vector<std::uint8_t> bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::span<const std::uint8_t> all(bytes);
  for (const std::size_t total : {0u, 1u, 2u, 3u, 4u, 5u, 999u, 1000u}) {
    const auto whole = all.first(total);
    for (const std::size_t piece : {1u, 2u, 3u, 4u, 7u, 64u, 1000u}) {
      Base64Encoder encoder;
      std::string text;
      for (std::size_t at = 0; at < total; at += piece)
        encoder.feed(whole.subspan(at, std::min(piece, total - at)), text);
      encoder.finish(text);
      EXPECT_EQ(text, base64_encode(whole)) << total << " in pieces of " << piece;
    }
  }
}

TEST(Base64Url, IsUnpaddedUrlSafe) {
  std::array<std::uint8_t, 32> all_ones;
  all_ones.fill(0xff);
  auto text = base64url_encode(all_ones);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find_first_not_of("_-"), 42u);  // 0xff.. encodes to '_' runs, last char carries 2 bits
}

TEST(Uuid, AcceptsTheFourFormsAndWritesLowerCaseHyphenated) {
  const char* expected = "0123abcd-89ab-cdef-0123-456789abcdef";
  for (const char* form : {"0123ABCD89abcdef0123456789abcdef", "0123abcd-89AB-cdef-0123-456789abcdef",
                           "{0123abcd-89ab-cdef-0123-456789abcdef}", "urn:uuid:0123abcd-89ab-cdef-0123-456789abcdef",
                           "URN:UUID:0123abcd-89ab-cdef-0123-456789abcdef"}) {
    auto id = parse_uuid(form);
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(format_uuid(*id), expected);
  }
  for (const char* bad : {"", "0123abcd89abcdef0123456789abcde", "0123abcd-89ab-cdef-0123456789abcdef0",
                          "{0123abcd-89ab-cdef-0123-456789abcdef", "(0123abcd-89ab-cdef-0123-456789abcdef)",
                          "urn:uuix:0123abcd-89ab-cdef-0123-456789abcdef", "0123abcd-89ab-cdef-0123-456789abcdeg",
                          "{0123abcd89abcdef0123456789abcdef}"})
    EXPECT_FALSE(parse_uuid(bad)) << bad;
  auto v4 = random_uuid();
  EXPECT_EQ(v4[6] >> 4, 4);
  EXPECT_EQ(v4[8] >> 6, 2);
}

TEST(Rfc3339, WholeSecondsUtc) {
  using namespace std::chrono;
  WallTime t = sys_days(year(2026) / 12 / 15) + 3h + 4min + 5s + 678ms;
  EXPECT_EQ(format_rfc3339(t), "2026-12-15T03:04:05Z");
}

TEST(Sha256, KnownDigest) {
  EXPECT_EQ(hex_lower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(StrictJson, RefusesDuplicatesAndMalformedText) {
  EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2}})"));
  EXPECT_TRUE(parse_json_strict(R"([{"a":1},{"a":2}])"));
  EXPECT_TRUE(parse_json_strict("\xEF\xBB\xBF {\"a\":[]}\r\n\t"));
  using namespace std::string_literals;
  for (const std::string bad :
       {R"({"a":1,"a":2})"s, R"({"o":{"x":1,"x":1}})"s, R"({"a":1,"\u0061":2})"s, "{"s, ""s, " "s, "[1,]"s,
        "\"\xff\""s, "\"\xC0\x80\""s, "\"\xED\xA0\x80\""s, "\"\xF4\x90\x80\x80\""s, "\"a\nb\""s,
        R"("\ud800")"s, R"("\udc00")"s, R"("\ud800\u0041")"s, R"("\x")"s, R"("\u12")"s, "01"s, "1."s, ".5"s,
        "1e"s, "+1"s, "-"s, "NaN"s, "Infinity"s, "1e400"s, "tru"s, "nul"s, "[1 2]"s, "{\"a\" 1}"s,
        "{\"a\":1,}"s, "[1]/**/"s, "// x\n1"s, "1 2"s, "[]]"s,
        // The whole body is the text: a NUL byte ends nothing.
        "{\"a\":1}\0"s, "{\"a\":1}\0{\"b\":2}"s, "\0"s, "[1,\0 2]"s})
    EXPECT_FALSE(parse_json_strict(bad)) << bad;
  auto values = parse_json_strict(R"([-0,18446744073709551615,-9223372036854775808,18446744073709551616,1E2,1e-400,"\u00e9\ud83d\ude00\u0000"])");
  ASSERT_TRUE(values);
  EXPECT_TRUE((*values)[0].is_number_integer());
  EXPECT_EQ((*values)[1].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ((*values)[2].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE((*values)[3].is_number_float());
  EXPECT_EQ((*values)[4].get<double>(), 100.0);
  EXPECT_EQ((*values)[5].get<double>(), 0.0);
  EXPECT_EQ((*values)[6].get<std::string>(), std::string("\u00e9\U0001F600\0", 7));
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_strict(nested(kMaxJsonDepth)));
  EXPECT_FALSE(parse_json_strict(nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(parse_json_strict("{\"a\":" + nested(200000) + "}"));
}

// Long strings are scanned several bytes at a time: every kind of byte is judged the same at every
// position of a word.
TEST(StrictJson, JudgesEachByteOfALongStringAtAnyPosition) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    bool valid;
    std::string decoded;
  };
  const Case cases[] = {
      {"\x7f"s, true, "\x7f"s},         {" "s, true, " "s},           {"~"s, true, "~"s},
      {"\xC3\xA9"s, true, "\xC3\xA9"s}, {"\\n"s, true, "\n"s},      {"\\\""s, true, "\""s},
      {"\x00"s, false, ""s},             {"\x1f"s, false, ""s},       {"\n"s, false, ""s},
      {"\x80"s, false, ""s},             {"\xff"s, false, ""s},       {"\\"s, false, ""s},
      {"\""s, false, ""s},  // ends the string early: the rest is trailing text
  };
  for (const auto& c : cases)
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string text = "\"" + std::string(at, 'a') + c.bytes + std::string(19 - at, 'c') + "\"";
      auto parsed = parse_json_strict(text);
      ASSERT_EQ(parsed.has_value(), c.valid) << at << " " << text;
      if (c.valid) EXPECT_EQ(parsed->get<std::string>(), std::string(at, 'a') + c.decoded + std::string(19 - at, 'c'));
    }
}

TEST(StrictJson, KeepsOneMemberAsItsExactText) {
  struct Case {
    std::string data;
    bool ok;
  };
  const Case cases[] = {
      {"12345678901234567890123", true}, {"18446744073709551616", true}, {"1E2", true}, {"-0", true},
      {"1e-400", true}, {"1e400", true}, {R"("\u00e9\/\n")", true}, {R"({"z":1, "a" : [2,{}]})", true},
      {"[ 1 ,\n2 ]", true}, {"null", true}, {"{}", true},
      {R"({"a":1,"a":2})", false}, {R"([{"x":{"y":1,"y":1}}])", false}, {"01", false}, {R"("\ud800")", false},
      {"[1,]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string text = R"({"name":"n", "data": )" + c.data + R"( ,"after":[1]})";
    auto parsed = parse_json_strict(text, "data");
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    ObjectReader reader(*parsed);
    EXPECT_EQ(reader.required<std::string>("name"), "n");
    EXPECT_EQ(reader.required_verbatim("data"), c.data);
    EXPECT_NE(reader.any("after"), nullptr);
    EXPECT_TRUE(reader.finish());
    std::optional<std::string_view> view;
    ASSERT_TRUE(parse_json_strict(text, "data", view));
    EXPECT_EQ(view, c.data);
  }
  // Only a member of the outermost object is kept verbatim, and only that one.
  auto nested = parse_json_strict(R"({"o":{"data":1e400}})", "data");
  EXPECT_FALSE(nested);
  auto plain = parse_json_strict(R"({"data":[1]})");
  ASSERT_TRUE(plain);
  ObjectReader reader(*plain);
  EXPECT_EQ(reader.required_verbatim("data"), "");
  EXPECT_FALSE(reader.finish());
  // Its nesting counts from the enclosing object.
  auto deep = [](int depth) { return R"({"data":)" + std::string(depth, '[') + std::string(depth, ']') + "}"; };
  EXPECT_TRUE(parse_json_strict(deep(kMaxJsonDepth - 1), "data"));
  EXPECT_FALSE(parse_json_strict(deep(kMaxJsonDepth), "data"));
}

// Every shape of a 2 MiB text parses in time linear in its size: no step revisits what was read.
TEST(StrictJson, LargeTextsOfAnyShapeParseQuickly) {
  constexpr std::size_t kSize = 2 * 1024 * 1024;
  auto repeat = [&](std::string open, auto item, std::string close) {
    std::string text = std::move(open);
    for (std::size_t i = 0; text.size() + close.size() + 32 < kSize; ++i) text += (i ? "," : "") + item(i);
    return text + close;
  };
  const std::string shapes[] = {
      repeat(R"({"code":"x","capabilities":[)", [](std::size_t) { return std::string("{}"); }, "]}"),
      repeat("[", [](std::size_t) { return std::string("[]"); }, "]"),
      repeat("{", [](std::size_t i) { return "\"" + std::to_string(i) + "\":{}"; }, "}"),
      repeat("[", [](std::size_t i) { return std::to_string(i % 10); }, "]"),
      repeat("[", [](std::size_t) { return std::string(R"("\u00e9")"); }, "]"),
      repeat("[", [](std::size_t) { return std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']'); },
             "]"),
      "\"" + std::string(kSize - 2, 'a') + "\"",
  };
  for (const auto& text : shapes) {
    for (std::string_view verbatim : {"", "capabilities"}) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(parse_json_strict(text, verbatim)) << text.substr(0, 40);
      // Generous for a loaded machine or a sanitized debug build (about 2 s there); a quadratic
      // step takes minutes here.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << text.substr(0, 40);
    }
  }
}

TEST(ObjectReader, ReadsKnownMembersAndRefusesTheRest) {
  struct Case {
    const char* body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"name":"x","count":3})", true},
      {R"({"name":"x","count":3,"flag":true,"list":["a"]})", true},
      {R"({"name":"x","count":3,"flag":null})", false},     // optional, but null is a wrong type
      {R"({"name":"x"})", false},                           // required member missing
      {R"({"name":"x","count":3,"extra":1})", false},       // unknown member
      {R"({"name":1,"count":3})", false},                   // wrong type
      {R"({"name":"x","count":3.5})", false},               // not an integer
      {R"({"name":"x","count":3,"list":["a",1]})", false},  // array element of wrong type
      {R"([])", false},                                     // not an object
  };
  for (const auto& c : cases) {
    auto json = parse_json_strict(c.body);
    ASSERT_TRUE(json) << c.body;
    ObjectReader r(*json);
    auto name = r.required<std::string>("name");
    auto count = r.required<std::int64_t>("count");
    auto flag = r.optional<bool>("flag", false);
    auto list = r.nullable<std::vector<std::string>>("list");
    EXPECT_EQ(r.finish().has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(name, "x");
      EXPECT_EQ(count, 3);
    }
    (void)flag, (void)list;
  }
}

TEST(CancelToken, CallbacksRunOnceAndChildrenFollowTheParent) {
  CancelToken parent;
  CancelToken child = parent.child();
  int runs = 0;
  auto sub = child.on_cancel([&] { ++runs; });
  EXPECT_FALSE(child.cancelled());
  parent.cancel();
  parent.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_EQ(runs, 1);
  // Subscribing after the fact runs at once.
  auto late = child.on_cancel([&] { ++runs; });
  EXPECT_EQ(runs, 2);
  // A child cancelled alone leaves the parent running.
  CancelToken p2;
  CancelToken c2 = p2.child();
  c2.cancel();
  EXPECT_FALSE(p2.cancelled());
}

TEST(CancelToken, DroppedSubscriptionDoesNotRunAndWaitersWake) {
  CancelToken token;
  bool ran = false;
  { auto sub = token.on_cancel([&] { ran = true; }); }
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_TRUE(token.wait_for(5s));
  canceller.join();
  EXPECT_FALSE(ran);
  CancelToken idle;
  EXPECT_FALSE(idle.wait_for(1ms));
}

TEST(BlockingPool, RunsJobsConcurrentlyUpToItsBoundAndLetsIdleThreadsGo) {
  BlockingPool pool(4, 50ms);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(30ms);
      --running;
      ++done;
    }));
  }
  while (done < 8) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(peak.load(), 4);
  for (int i = 0; i < 100 && pool.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(BlockingPool, RefusesWhenItsQueueIsFull) {
  BlockingPool pool(1, 1s);
  CancelToken release;
  int accepted = 0;
  for (int i = 0; i < 100; ++i)
    if (pool.submit([release] { release.wait_for(5s); })) ++accepted;
  EXPECT_LT(accepted, 100);
  release.cancel();
}

TEST(Utf8, WholeTextValidity) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii text, longer than eight bytes", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {std::string("nul\0inside", 10), true},
      {"ascii run of sixteen \xe9", false},         // a lead byte at the end
      {"\xe2\x82", false},                          // truncated three-byte sequence
      {"\xc0\xaf", false},                          // overlong
      {"\xed\xa0\x80", false},                      // surrogate
      {"\xf4\x90\x80\x80", false},                  // above U+10FFFF
      {"\x80 continuation first", false},
      {"twelve bytes\xff", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(text), valid) << text;
    EXPECT_EQ(is_valid_utf8(text), utf8_lossy(text) == text) << text;
  }
}

}  // namespace
}  // namespace qf

// Address text is read and written by our own code, the same on every system: the C library's
// inet_pton/inet_ntop of glibc are the reference (Windows' inet_ntop writes ::ffff:0.0.0.0 as
// "::ffff:0:0").
TEST(IpAddressText, ParsesAndFormatsLikeGlibc) {
  struct Case {
    const char* text;
    std::optional<std::string> canonical;  // none: refused
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"01.2.3.4", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},
      {"1:0:0:1:0:0:1:1", "1::1:0:0:1:1"},
      {"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1"},
      {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::1.2.3.4"},
      {"::ffff:102:304", "::ffff:1.2.3.4"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"::0.0.0.1", "::1"},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1::2::3", std::nullopt},
      {":1::", std::nullopt},
      {"1:", std::nullopt},
      {"12345::", std::nullopt},
      {"1:2:3:4:5:6:7::8", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = qf::IpAddress::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.canonical.has_value()) << c.text;
    if (parsed) EXPECT_EQ(parsed->to_string(), *c.canonical) << c.text;
  }
  EXPECT_FALSE(qf::IpAddress::parse(std::string_view("1.2.3.4\0junk", 12)));
}

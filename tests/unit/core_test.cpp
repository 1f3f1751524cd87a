#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/blocking_pool.hpp"
#include "core/cancel.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"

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
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm9v YmFy", "Zg==Zg==", "Z===", "-_8=", "Zm9v\n"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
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
  for (const char* bad : {R"({"a":1,"a":2})", R"({"o":{"x":1,"x":1}})", "{", "", "[1,]", "\"\xff\""})
    EXPECT_FALSE(parse_json_strict(bad)) << bad;
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_strict(nested(kMaxJsonDepth)));
  EXPECT_FALSE(parse_json_strict(nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(parse_json_strict("{\"a\":" + nested(200000) + "}"));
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

}  // namespace
}  // namespace qf

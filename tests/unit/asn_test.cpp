#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "asn/lookup.hpp"
#include "asn/table.hpp"
#include "core/ip_address.hpp"

namespace qf::asn {
namespace {

// Writes tables in the binary layout, including broken ones.
class TableWriter {
 public:
  TableWriter() { bytes_ = {'Q', 'F', 'V', 'A', 'S', 'N', '0', '1'}; }

  TableWriter& names(const std::vector<std::pair<std::uint32_t, std::string>>& names) {
    u32(static_cast<std::uint32_t>(names.size()));
    for (const auto& [asn, name] : names) {
      u32(asn);
      u16(static_cast<std::uint16_t>(name.size()));
      bytes_.insert(bytes_.end(), name.begin(), name.end());
    }
    return *this;
  }
  TableWriter& v4(const std::vector<std::array<const char*, 2>>& ranges, std::uint32_t first_asn = 64500) {
    u32(static_cast<std::uint32_t>(ranges.size()));
    for (const auto& r : ranges) {
      u32(static_cast<std::uint32_t>(value(r[0])));
      u32(static_cast<std::uint32_t>(value(r[1])));
      u32(first_asn++);
    }
    return *this;
  }
  TableWriter& v6(const std::vector<std::array<const char*, 2>>& ranges, std::uint32_t first_asn = 64600) {
    u32(static_cast<std::uint32_t>(ranges.size()));
    for (const auto& r : ranges) {
      u128(value(r[0]));
      u128(value(r[1]));
      u32(first_asn++);
    }
    return *this;
  }
  TableWriter& u32(std::uint32_t v) { return le(v, 4); }
  TableWriter& u16(std::uint16_t v) { return le(v, 2); }
  TableWriter& u128(Uint128 v) { return le(v, 16); }
  TableWriter& raw(std::vector<std::uint8_t> b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  static Uint128 value(const char* text) {
    auto ip = IpAddress::parse(text);
    EXPECT_TRUE(ip) << text;
    Uint128 v = 0;
    for (int i = 0; i < (ip->v6 ? 16 : 4); ++i) v = v << 8 | ip->bytes[i];
    return v;
  }

 private:
  TableWriter& le(Uint128 v, int n) {
    for (int i = 0; i < n; ++i, v >>= 8) bytes_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

std::string bytes_of_length(std::size_t n) { return std::string(n, 'x'); }

// --- Loading -------------------------------------------------------------------------------

TEST(AsnTableLoad, ReadsWellFormedTables) {
  const std::string longest = bytes_of_length(96);
  TableWriter w;
  w.names({{1, "LVLT-1"}, {2, ""}, {3, longest}, {4, "Ministère du Numérique 🌐"}})
      .v4({{"1.0.0.0", "1.0.0.255"}, {"1.0.1.0", "1.0.1.0"}, {"255.255.255.255", "255.255.255.255"}})
      .v6({{"::", "::"}, {"2001::", "2001::ffff"}});
  auto table = AsnTable::parse(w.bytes());
  ASSERT_TRUE(table);
  EXPECT_EQ(table->name_count(), 4u);
  EXPECT_EQ(table->v4_count(), 3u);
  EXPECT_EQ(table->v6_count(), 2u);
  EXPECT_EQ(table->name(1), "LVLT-1");
  EXPECT_EQ(table->name(2), "");
  EXPECT_EQ(table->name(3), longest);
  EXPECT_EQ(table->name(4), "Ministère du Numérique 🌐");
  EXPECT_EQ(table->name(5), std::nullopt);

  TableWriter empty;
  empty.names({}).v4({}).v6({});
  auto nothing = AsnTable::parse(empty.bytes());
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->find_v4(0x01000001), std::nullopt);
  EXPECT_EQ(nothing->name(1), std::nullopt);
}

TEST(AsnTableLoad, NamesInAnyOrderFirstRecordOfANumberWins) {
  TableWriter w;
  w.names({{30, "thirty"}, {10, "ten"}, {20, "twenty"}, {10, "ten again"}}).v4({}).v6({});
  auto table = AsnTable::parse(w.bytes());
  ASSERT_TRUE(table);
  EXPECT_EQ(table->name_count(), 3u);
  EXPECT_EQ(table->name(10), "ten");
  EXPECT_EQ(table->name(20), "twenty");
  EXPECT_EQ(table->name(30), "thirty");
}

TEST(AsnTableLoad, RefusesEveryTruncation) {
  TableWriter w;
  w.names({{13335, "Cloudflare, Inc."}}).v4({{"1.0.0.0", "1.0.0.255"}}).v6({{"2606:4700::", "2606:4700::ffff"}});
  const auto& full = w.bytes();
  ASSERT_TRUE(AsnTable::parse(full));
  for (std::size_t n = 0; n < full.size(); ++n)
    EXPECT_FALSE(AsnTable::parse(std::span(full.data(), n))) << "cut at " << n;
}

std::vector<std::uint8_t> with_name(std::vector<std::uint8_t> name) {
  TableWriter w;
  w.u32(1).u32(7).u16(static_cast<std::uint16_t>(name.size())).raw(name).v4({}).v6({});
  return w.bytes();
}

TEST(AsnTableLoad, RefusesMalformedTables) {
  const std::vector<std::array<const char*, 2>> one_v4 = {{"1.0.0.0", "1.0.0.255"}};
  const std::vector<std::array<const char*, 2>> one_v6 = {{"2001::", "2001::ff"}};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  auto wrong_magic = TableWriter().names({}).v4({}).v6({}).bytes();
  wrong_magic[7] = '2';  // "QFVASN02"
  const Case cases[] = {
      {"wrong magic", wrong_magic},
      {"name of 97 bytes", with_name(std::vector<std::uint8_t>(97, 'a'))},
      {"overlong encoding", with_name({'A', 0xC0, 0x80})},
      {"UTF-16 surrogate", with_name({0xED, 0xA0, 0x80})},
      {"above U+10FFFF", with_name({0xF4, 0x90, 0x80, 0x80})},
      {"invalid lead byte", with_name({0xFF})},
      {"lone continuation byte", with_name({0x80})},
      {"sequence cut short", with_name({0xE2, 0x82, 'a'})},
      {"sequence cut by the end of the name", with_name({'a', 0xE2, 0x82})},
      {"IPv4 first above last", TableWriter().names({}).v4({{"1.0.0.2", "1.0.0.1"}}).v6({}).bytes()},
      {"IPv4 overlap", TableWriter().names({}).v4({{"1.0.0.0", "1.0.0.255"}, {"1.0.0.255", "1.0.1.0"}}).v6({}).bytes()},
      {"IPv4 repeated", TableWriter().names({}).v4({{"1.0.0.0", "1.0.0.0"}, {"1.0.0.0", "1.0.0.0"}}).v6({}).bytes()},
      {"IPv4 descending", TableWriter().names({}).v4({{"2.0.0.0", "2.0.0.0"}, {"1.0.0.0", "1.0.0.0"}}).v6({}).bytes()},
      {"IPv6 first above last", TableWriter().names({}).v4({}).v6({{"2001::2", "2001::1"}}).bytes()},
      {"IPv6 overlap", TableWriter().names({}).v4({}).v6({{"2001::", "2001::ff"}, {"2001::ff", "2001::1ff"}}).bytes()},
      {"IPv6 descending", TableWriter().names({}).v4({}).v6({{"2001::1", "2001::1"}, {"2001::", "2001::"}}).bytes()},
      {"a byte after the end", TableWriter().names({}).v4(one_v4).v6(one_v6).raw({0}).bytes()},
      {"name count past the end", TableWriter().u32(2).u32(1).u16(0).v4({}).v6({}).bytes()},
      {"name running past the end", TableWriter().u32(1).u32(1).u16(50).raw({'a', 'b'}).bytes()},
      {"IPv4 count past the end", TableWriter().names({}).u32(2).raw(TableWriter().v4(one_v4).bytes()).bytes()},
      {"no IPv6 section", TableWriter().names({}).v4(one_v4).bytes()},
  };
  for (const auto& c : cases) EXPECT_FALSE(AsnTable::parse(c.bytes)) << c.what;
}

// Tables of `count` one-address records per family, to probe the count limits exactly.
std::vector<std::uint8_t> table_with_counts(std::uint32_t v4_count, std::uint32_t v6_count) {
  TableWriter w;
  w.names({}).u32(v4_count);
  for (std::uint32_t i = 0; i < v4_count; ++i) w.u32(i).u32(i).u32(1);
  w.u32(v6_count);
  for (std::uint32_t i = 0; i < v6_count; ++i) w.u128(i).u128(i).u32(1);
  return w.bytes();
}

TEST(AsnTableLoad, CountLimits) {
  EXPECT_TRUE(AsnTable::parse(table_with_counts(1'000'000, 400'000)));
  EXPECT_FALSE(AsnTable::parse(table_with_counts(1'000'001, 0)));
  EXPECT_FALSE(AsnTable::parse(table_with_counts(0, 400'001)));
}

// --- Lookups -------------------------------------------------------------------------------

// AS 64500.. for the IPv4 records in order, 64600.. for the IPv6 ones.
const AsnTable& sample_table() {
  static const std::vector<std::uint8_t> bytes =
      TableWriter()
          .names({{64500, "Cloudflare, Inc."}, {64502, "Range Networks"}, {64503, "Nine"}, {64504, "Benchmark Edge"},
                  {64600, "IPv6 Range"}, {64601, "Doc Edge"}, {64602, "IPv6 Block"}})
          .v4({{"1.0.0.0", "1.0.0.255"},        // 64500 /24
               {"1.0.4.0", "1.0.7.255"},        // 64501, no name record
               {"1.0.16.0", "1.0.16.9"},        // 64502, not a power-of-two block
               {"9.0.0.0", "9.255.255.255"},    // 64503 /8
               {"198.16.0.0", "198.23.255.255"},  // 64504 /13, holds 198.18.0.0/15
               {"223.255.254.0", "223.255.254.255"}})
          .v6({{"2001:200::", "2001:200:1b9:ffff:ffff:ffff:ffff:ffff"},     // 64600, a range
               {"2001:d00::", "2001:dff:ffff:ffff:ffff:ffff:ffff:ffff"},    // 64601 /24, holds 2001:db8::/32
               {"2606:4700::", "2606:4700:ffff:ffff:ffff:ffff:ffff:ffff"}})  // 64602 /32
          .bytes();
  static const AsnTable table = AsnTable::parse(bytes).value();
  return table;
}

TEST(AsnTableSearch, FindsContainingRecordOnly) {
  const AsnTable& t = sample_table();
  EXPECT_EQ(t.find_v4(0x01000000)->asn, 64500u);  // first address of a record
  EXPECT_EQ(t.find_v4(0x010000FF)->asn, 64500u);  // last address
  EXPECT_EQ(t.find_v4(0x01000100), std::nullopt);  // just after
  EXPECT_EQ(t.find_v4(0x00FFFFFF), std::nullopt);  // before the first record
  EXPECT_EQ(t.find_v4(0xDFFFFEFF)->asn, 64505u);  // last record
  EXPECT_EQ(t.find_v4(0xFFFFFFFF), std::nullopt);
  EXPECT_EQ(t.find_v6(TableWriter::value("2001:dff::1"))->asn, 64601u);
  EXPECT_EQ(t.find_v6(TableWriter::value("2001:e00::")), std::nullopt);
  EXPECT_EQ(t.find_v6(~Uint128{0}), std::nullopt);
}

struct Expected {
  const char* query;
  const char* address;
  std::optional<const char*> prefix;
  std::optional<std::uint32_t> asn;
  const char* name;
  const char* status;
  bool covers;
};

struct LookupCase {
  const char* input;
  Expected out;
};

constexpr auto kNone = std::nullopt;

const LookupCase kLookups[] = {
    {"1.0.0.1", {"1.0.0.1", "1.0.0.1", "1.0.0.0/24", 64500, "Cloudflare, Inc.", "found", true}},
    {"1.0.0.0/16", {"1.0.0.0/16", "1.0.0.0", "1.0.0.0/24", 64500, "Cloudflare, Inc.", "found", false}},
    {"1.0.0.77/24", {"1.0.0.0/24", "1.0.0.0", "1.0.0.0/24", 64500, "Cloudflare, Inc.", "found", true}},
    {"1.0.0.77/25", {"1.0.0.0/25", "1.0.0.0", "1.0.0.0/24", 64500, "Cloudflare, Inc.", "found", true}},
    {" \t1.0.0.1\u00a0\u3000", {"1.0.0.1", "1.0.0.1", "1.0.0.0/24", 64500, "Cloudflare, Inc.", "found", true}},
    {"1.0.2.3", {"1.0.2.3", "1.0.2.3", kNone, kNone, "", "not_found", false}},  // between two records
    {"1.0.5.1", {"1.0.5.1", "1.0.5.1", "1.0.4.0/22", 64501, "", "found", true}},  // no name record
    {"1.0.16.5", {"1.0.16.5", "1.0.16.5", "1.0.16.0-1.0.16.9", 64502, "Range Networks", "found", true}},
    {"1.0.16.5/28", {"1.0.16.0/28", "1.0.16.0", "1.0.16.0-1.0.16.9", 64502, "Range Networks", "found", false}},
    {"9.0.0.0/8", {"9.0.0.0/8", "9.0.0.0", "9.0.0.0/8", 64503, "Nine", "found", true}},
    {"8.0.0.0/7", {"8.0.0.0/7", "8.0.0.0", kNone, kNone, "", "not_found", false}},
    {"198.16.0.0/15", {"198.16.0.0/15", "198.16.0.0", "198.16.0.0/13", 64504, "Benchmark Edge", "found", true}},
    // The record holds the whole network, but the network reaches into 198.18.0.0/15.
    {"198.16.0.0/13", {"198.16.0.0/13", "198.16.0.0", "198.16.0.0/13", 64504, "Benchmark Edge", "found", false}},
    {"198.18.0.1", {"198.18.0.1", "198.18.0.1", kNone, kNone, "", "reserved", false}},
    {"10.1.2.3", {"10.1.2.3", "10.1.2.3", kNone, kNone, "", "reserved", false}},
    {"8.8.8.8/0", {"0.0.0.0/0", "0.0.0.0", kNone, kNone, "", "reserved", false}},
    {"100.127.255.255", {"100.127.255.255", "100.127.255.255", kNone, kNone, "", "reserved", false}},
    {"100.128.0.0", {"100.128.0.0", "100.128.0.0", kNone, kNone, "", "not_found", false}},
    {"239.1.1.1", {"239.1.1.1", "239.1.1.1", kNone, kNone, "", "reserved", false}},
    {"255.255.255.255", {"255.255.255.255", "255.255.255.255", kNone, kNone, "", "reserved", false}},
    {"223.255.254.9", {"223.255.254.9", "223.255.254.9", "223.255.254.0/24", 64505, "", "found", true}},
    // IPv4-mapped single hosts are their IPv4 address; shorter prefixes stay IPv6.
    {"::ffff:1.0.0.1", {"1.0.0.1", "1.0.0.1", "1.0.0.0/24", 64500, "Cloudflare, Inc.", "found", true}},
    {"::FFFF:1.0.0.1/128", {"1.0.0.1", "1.0.0.1", "1.0.0.0/24", 64500, "Cloudflare, Inc.", "found", true}},
    {"::ffff:10.0.0.1", {"10.0.0.1", "10.0.0.1", kNone, kNone, "", "reserved", false}},
    {"::ffff:1.0.0.1/96", {"::ffff:0.0.0.0/96", "::ffff:0.0.0.0", kNone, kNone, "", "not_found", false}},
    // IPv6.
    {"2606:4700::1111", {"2606:4700::1111", "2606:4700::1111", "2606:4700::/32", 64602, "IPv6 Block", "found", true}},
    {"2606:4700:0:0::1/31", {"2606:4700::/31", "2606:4700::", "2606:4700::/32", 64602, "IPv6 Block", "found", false}},
    {"2001:200:1b9::/48",
     {"2001:200:1b9::/48", "2001:200:1b9::", "2001:200::-2001:200:1b9:ffff:ffff:ffff:ffff:ffff", 64600, "IPv6 Range",
      "found", true}},
    {"2001:d00::/24", {"2001:d00::/24", "2001:d00::", "2001:d00::/24", 64601, "Doc Edge", "found", false}},
    {"2001:db8::1", {"2001:db8::1", "2001:db8::1", kNone, kNone, "", "reserved", false}},
    {"fe80::1", {"fe80::1", "fe80::1", kNone, kNone, "", "reserved", false}},
    {"fd12::1", {"fd12::1", "fd12::1", kNone, kNone, "", "reserved", false}},
    {"ff02::1", {"ff02::1", "ff02::1", kNone, kNone, "", "reserved", false}},
    {"::", {"::", "::", kNone, kNone, "", "reserved", false}},
    {"::1/128", {"::1/128", "::1", kNone, kNone, "", "reserved", false}},
    {"::2", {"::2", "::2", kNone, kNone, "", "not_found", false}},
    {"2001:db8::/0", {"::/0", "::", kNone, kNone, "", "reserved", false}},
};

TEST(AsnLookup, AnswersTableOfCases) {
  for (const auto& c : kLookups) {
    SCOPED_TRACE(c.input);
    auto answer = lookup_json(Json{{"query", c.input}}, sample_table());
    ASSERT_TRUE(answer);
    const Expected& e = c.out;
    OrderedJson expected = {
        {"query", e.query},
        {"address", e.address},
        {"prefix", e.prefix ? OrderedJson(*e.prefix) : OrderedJson(nullptr)},
        {"asn", e.asn ? OrderedJson(*e.asn) : OrderedJson(nullptr)},
        {"name", e.name},
        {"status", e.status},
        {"covers", e.covers},
    };
    // Compares the text, so member order counts.
    EXPECT_EQ(dump_json(*answer), dump_json(expected));
  }
}

TEST(AsnLookup, RefusesBadQueries) {
  const char* bad[] = {
      "8.8.8.8/33", "::1/129", "1.0.0.0-1.0.0.255", "8.8.8.8/08", "8.8.8.8/00", "8.8.8.8/", "8.8.8.8/1/2",
      "8.8.8.8/1000", "8.8.8.8/+8", "8.8.8.8/0x8", "/24", "", "  \t ", "1.0.0", "01.0.0.1", "1.0.0.256", "1.0.0.1 /24",
      "1.0.0.1,1.0.0.2", "http://1.0.0.1", "fe80::1%eth0", "[::1]", "::ffff:1.0.0.1/129", "example.com", "1.0.0.1\x01",
      "1.0.0.1\u00e9", "１.0.0.1",
  };
  for (const char* q : bad) EXPECT_EQ(lookup_json(Json{{"query", q}}, sample_table()).error(), ApiError{ErrorCode::invalid_request}) << q;
  // The length limit counts after trimming.
  const std::string padded = std::string(200, ' ') + "1.0.0.1" + std::string(200, '\n');
  EXPECT_TRUE(lookup_json(Json{{"query", padded}}, sample_table()));
}

TEST(AsnLookup, RefusesBadRecords) {
  const Json bad[] = {
      Json::object(),
      Json{{"query", 1}},
      Json{{"query", nullptr}},
      Json{{"query", "1.0.0.1"}, {"extra", true}},
      Json::array({"1.0.0.1"}),
      Json("1.0.0.1"),
  };
  for (const auto& body : bad)
    EXPECT_EQ(lookup_json(body, sample_table()).error(), ApiError{ErrorCode::invalid_request}) << body.dump();
}

}  // namespace
}  // namespace qf::asn

namespace qf::asn {
namespace {

// --- A table used in place with its index ----------------------------------------------------

TEST(AsnTableIndex, OpenedTableAnswersAsTheParsedOne) {
  TableWriter w;
  w.names({{30, "thirty"}, {10, "ten"}, {20, "Ministère 🌐"}, {10, "ten again"}, {64500, ""}})
      .v4({{"1.0.0.0", "1.0.0.255"}, {"1.0.1.0", "1.0.1.0"}, {"255.255.255.255", "255.255.255.255"}})
      .v6({{"::", "::"}, {"2001::", "2001::ffff"}});
  auto parsed = AsnTable::parse(w.bytes());
  ASSERT_TRUE(parsed);
  const auto index = parsed->index();
  auto opened = AsnTable::open(w.bytes(), index);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->name_count(), 4u);
  EXPECT_EQ(opened->v4_count(), 3u);
  EXPECT_EQ(opened->v6_count(), 2u);
  for (std::uint32_t asn : {0u, 10u, 15u, 20u, 30u, 64500u, 64501u, ~0u}) EXPECT_EQ(opened->name(asn), parsed->name(asn)) << asn;
  EXPECT_EQ(opened->name(10), "ten");
  for (const char* a : {"0.255.255.255", "1.0.0.0", "1.0.0.255", "1.0.1.0", "1.0.1.1", "255.255.255.255"}) {
    const auto v = static_cast<std::uint32_t>(TableWriter::value(a));
    EXPECT_EQ(opened->find_v4(v).has_value(), parsed->find_v4(v).has_value()) << a;
    if (auto r = opened->find_v4(v)) EXPECT_EQ(r->asn, parsed->find_v4(v)->asn) << a;
  }
  for (const char* a : {"::", "::1", "2001::", "2001::ffff", "2001::1:0"}) {
    const Uint128 v = TableWriter::value(a);
    EXPECT_EQ(opened->find_v6(v).has_value(), parsed->find_v6(v).has_value()) << a;
  }
}

TEST(AsnTableIndex, OpenRefusesAnIndexThatDoesNotFitTheTable) {
  TableWriter w;
  w.names({{13335, "Cloudflare, Inc."}}).v4({{"1.0.0.0", "1.0.0.255"}}).v6({{"2606:4700::", "2606:4700::ffff"}});
  const auto& table = w.bytes();
  const auto index = AsnTable::parse(table)->index();
  TableWriter other;
  other.names({{13335, "Cloudflare"}}).v4({{"1.0.0.0", "1.0.0.255"}}).v6({{"2606:4700::", "2606:4700::ffff"}});
  const auto other_index = AsnTable::parse(other.bytes())->index();
  const auto changed = [](std::vector<std::uint8_t> bytes, std::size_t at) {
    bytes[at] ^= 1;
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> table;
    std::vector<std::uint8_t> index;
  };
  const std::vector<Case> cases = {
      {"the index of another table", table, other_index},
      {"index without its last name entry", table, {index.begin(), index.end() - 12}},
      {"index header cut short", table, {index.begin(), index.begin() + 20}},
      {"index magic", table, changed(index, 0)},
      {"IPv4 offset", table, changed(index, 16)},
      {"IPv6 count", table, changed(index, 28)},
      {"table one byte short", {table.begin(), table.end() - 1}, index},
      {"table magic", changed(table, 0), index},
      {"IPv4 count in the table", changed(table, 12 + 6 + 16), index},
  };
  ASSERT_TRUE(AsnTable::open(table, index));
  for (const auto& c : cases) EXPECT_FALSE(AsnTable::open(c.table, c.index)) << c.what;
}

}  // namespace
}  // namespace qf::asn

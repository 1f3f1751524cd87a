// The table built into the program loads and answers.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "asn/embedded.hpp"
#include "asn/lookup.hpp"

namespace qf::asn {
namespace {

TEST(AsnEmbeddedTable, LoadsOnceAndAnswers) {
  EXPECT_FALSE(embedded_table_ready());
  // Concurrent first users all get the one parsed table.
  std::vector<const AsnTable*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen)
    threads.emplace_back([&slot] {
      if (auto t = embedded_table()) slot = *t;
    });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const AsnTable* t : seen) EXPECT_EQ(t, seen[0]);
  EXPECT_TRUE(embedded_table_ready());

  const AsnTable& table = *seen[0];
  EXPECT_GT(table.v4_count(), 100'000u);
  EXPECT_GT(table.v6_count(), 10'000u);
  EXPECT_EQ(table.name(13335), "Cloudflare, Inc.");

  auto answer = lookup_json(Json{{"query", "1.0.0.1"}}, table);
  ASSERT_TRUE(answer);
  EXPECT_EQ(dump_json(*answer),
            R"({"query":"1.0.0.1","address":"1.0.0.1","prefix":"1.0.0.0/24","asn":13335,)"
            R"("name":"Cloudflare, Inc.","status":"found","covers":true})");
  auto v6 = lookup_json(Json{{"query", "2606:4700::1111"}}, table);
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)["asn"], 13335);
}

}  // namespace
}  // namespace qf::asn

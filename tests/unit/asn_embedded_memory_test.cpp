// The first lookup in the table built into the program reads only what it needs of the table: a
// process of its own, so that no other test has touched the table before.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "asn/embedded.hpp"
#include "asn/lookup.hpp"

namespace qf::asn {
namespace {

// Resident KiB of one kind from /proc/self/status; -1 without it.
long resident_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

TEST(AsnEmbeddedTableMemory, FirstLookupAddsLittleResidentMemory) {
  if (resident_kib("RssAnon") < 0) GTEST_SKIP() << "no /proc/self/status";
  ASSERT_FALSE(embedded_table_ready());
  const long anon = resident_kib("RssAnon"), file = resident_kib("RssFile");
  auto table = embedded_table();
  ASSERT_TRUE(table);
  auto answer = lookup_json(Json{{"query", "2606:4700::1111"}}, **table);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["name"], "Cloudflare, Inc.");
  // The table is 11 MB; reading it through once makes all of it resident.
  EXPECT_LT(resident_kib("RssAnon") - anon, 1024);
  EXPECT_LT(resident_kib("RssFile") - file, 3 * 1024);
}

}  // namespace
}  // namespace qf::asn

// The loader of the IP-prefix-to-AS table, and searches in whatever it accepted.
#include <cstdint>
#include <span>

#include "asn/table.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto table = qf::asn::AsnTable::parse(std::span(data, size));
  if (!table) return 0;
  for (std::uint32_t v4 : {0u, 1u, 0x01000000u, 0x7f000001u, 0xffffffffu}) {
    if (auto hit = table->find_v4(v4)) {
      QF_FUZZ_CHECK(hit->first <= v4 && v4 <= hit->last);
      (void)table->name(hit->asn);
    }
  }
  for (qf::asn::Uint128 v6 : {qf::asn::Uint128{0}, ~qf::asn::Uint128{0}, qf::asn::Uint128{0x2001} << 112}) {
    if (auto hit = table->find_v6(v6)) QF_FUZZ_CHECK(hit->first <= v6 && v6 <= hit->last);
  }
  return 0;
}

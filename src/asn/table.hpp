// The IP-prefix-to-AS table in its binary form, checked once and then searched in place.
//
// Layout (little-endian throughout):
//   "QFVASN01", u32 name count
//   name count x (u32 AS number, u16 length <= 96, that many bytes of UTF-8 name)
//   u32 IPv4 count (<= 1,000,000), records of (u32 first, u32 last, u32 AS number)
//   u32 IPv6 count (<= 400,000), records of (u128 first, u128 last, u32 AS number)
// Records of each family are strictly ascending and disjoint (first <= last, first above the
// previous record's last); nothing follows the IPv6 section.
//
// The index of a table (built once from a checked table, so that a table used in place need not
// be read through before its first lookup; little-endian):
//   "QFVASNI1", u64 table size, u32 IPv4 records offset, u32 IPv4 count, u32 IPv6 records offset,
//   u32 IPv6 count, u32 name count, then name count x (u32 AS number, u32 offset of its name's
//   bytes, u32 their length) ascending by AS number, one per number (the first name record of
//   a number); then fences, one per 256 entries: the AS number of every 256th name entry (u32),
//   the first address of every 256th IPv4 record (u32) and of every 256th IPv6 record (u128).
//   A search reads its fence first and then one block of 256, so a first lookup touches a few
//   pages of the table rather than one per halving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qf::asn {

// IPv6 addresses (and IPv4 ones, widened) as numbers: the first group is most significant.
using Uint128 = unsigned __int128;

// One address range of the table, of either family.
struct RangeRecord {
  Uint128 first = 0;
  Uint128 last = 0;
  std::uint32_t asn = 0;
};

class AsnTable {
 public:
  // Checks the whole table. nullopt when it is malformed in any way: wrong magic, truncated,
  // a name over 96 bytes or not UTF-8, a count over its limit, records out of order or
  // overlapping, or bytes left over. The result reads its records and names from `bytes`,
  // which must outlive it.
  static std::optional<AsnTable> parse(std::span<const std::uint8_t> bytes);

  // The index of this table (see above).
  std::vector<std::uint8_t> index() const;

  // A table used in place with the index built from it by parse() and index(), checking only what
  // costs no pass over the table: the index's own shape, the table's size, magic and section
  // counts where the index places them. Lookups stay within the table's bounds whatever its
  // content; that the records are ordered and the names UTF-8 was checked when the index was
  // built. Both spans must outlive the result.
  static std::optional<AsnTable> open(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> index);

  // The record with the greatest first address not above `address`, if that record contains
  // it. IPv4 addresses are 32-bit numbers (1.0.0.0 is 0x01000000).
  std::optional<RangeRecord> find_v4(std::uint32_t address) const;
  std::optional<RangeRecord> find_v6(Uint128 address) const;

  // The name of an AS number; nullopt when the table names it not. With repeated name
  // records for one number, the first counts.
  std::optional<std::string_view> name(std::uint32_t asn) const;

  std::size_t name_count() const { return name_count_; }
  std::size_t v4_count() const { return v4_count_; }
  std::size_t v6_count() const { return v6_count_; }

 private:
  AsnTable() = default;
  // The index (see above): given to open(), or built by parse().
  const std::uint8_t* index_bytes() const { return owned_index_.empty() ? index_ : owned_index_.data(); }
  // Points the searches at `index`, already checked against the table.
  void attach(const std::uint8_t* index);

  const std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t names_end_ = 0;  // where the name records end
  const std::uint8_t* v4_ = nullptr;  // first IPv4 record
  std::size_t v4_count_ = 0;
  const std::uint8_t* v6_ = nullptr;  // first IPv6 record
  std::size_t v6_count_ = 0;
  std::size_t name_count_ = 0;
  const std::uint8_t* index_ = nullptr;  // given to open()
  std::vector<std::uint8_t> owned_index_;  // built by parse()
  // Offsets within the index of the name entries and of the three fences.
  std::size_t names_at_ = 0, name_fence_at_ = 0, v4_fence_at_ = 0, v6_fence_at_ = 0;
};

}  // namespace qf::asn

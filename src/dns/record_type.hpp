// The record types a DNS lookup may ask for, with their names and DNS type numbers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qf::dns {

enum class RecordType { a, aaaa, cname, mx, ns, txt, soa, ptr };

struct RecordTypeInfo {
  RecordType type;
  std::string_view name;
  std::uint16_t number;  // type number on the wire
};

inline constexpr std::array<RecordTypeInfo, 8> kRecordTypes = {{
    {RecordType::a, "A", 1},
    {RecordType::aaaa, "AAAA", 28},
    {RecordType::cname, "CNAME", 5},
    {RecordType::mx, "MX", 15},
    {RecordType::ns, "NS", 2},
    {RecordType::txt, "TXT", 16},
    {RecordType::soa, "SOA", 6},
    {RecordType::ptr, "PTR", 12},
}};

inline constexpr const RecordTypeInfo& info(RecordType type) { return kRecordTypes[static_cast<std::size_t>(type)]; }

// Exact, case-sensitive names ("A", never "a").
inline std::optional<RecordType> record_type_from_name(std::string_view name) {
  for (const auto& t : kRecordTypes)
    if (t.name == name) return t.type;
  return std::nullopt;
}

inline std::optional<RecordType> record_type_from_number(std::uint16_t number) {
  for (const auto& t : kRecordTypes)
    if (t.number == number) return t.type;
  return std::nullopt;
}

}  // namespace qf::dns

#include "asn/table.hpp"

#include <algorithm>
#include <cstring>

namespace qf::asn {
namespace {

constexpr std::string_view kMagic = "QFVASN01";
constexpr std::size_t kMaxNameBytes = 96;
constexpr std::size_t kMaxV4Records = 1'000'000;
constexpr std::size_t kMaxV6Records = 400'000;
constexpr std::size_t kV4RecordSize = 12;
constexpr std::size_t kV6RecordSize = 36;
constexpr std::size_t kNameHeaderSize = 6;

std::uint16_t load_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

Uint128 load_u128(const std::uint8_t* p) {
  Uint128 v = 0;
  for (int i = 15; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Record field readers, as types so that the searches inline them.
constexpr auto kLoadV4 = [](const std::uint8_t* p) { return load_u32(p); };
constexpr auto kLoadV6 = [](const std::uint8_t* p) { return load_u128(p); };

// RFC 3629 UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Bounds-checked reading from the front of the table.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t left() const { return bytes_.size() - pos_; }
  std::size_t pos() const { return pos_; }
  const std::uint8_t* here() const { return bytes_.data() + pos_; }

  // Advances over `n` bytes and returns where they start; nullptr when fewer are left.
  const std::uint8_t* take(std::size_t n) {
    if (left() < n) return nullptr;
    const std::uint8_t* p = here();
    pos_ += n;
    return p;
  }
  std::optional<std::uint32_t> u32() {
    const std::uint8_t* p = take(4);
    if (!p) return std::nullopt;
    return load_u32(p);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Reads one family's count and records; returns where the records start.
template <std::size_t kRecordSize, class Load>
std::optional<const std::uint8_t*> take_records(Cursor& in, std::size_t max_count, std::size_t& count, Load load) {
  auto n = in.u32();
  if (!n || *n > max_count || in.left() / kRecordSize < *n) return std::nullopt;
  count = *n;
  const std::uint8_t* records = in.take(count * kRecordSize);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* r = records + i * kRecordSize;
    const auto first = load(r);
    const auto last = load(r + (kRecordSize - 4) / 2);
    if (first > last) return std::nullopt;
    if (i > 0 && first <= load(r - kRecordSize + (kRecordSize - 4) / 2)) return std::nullopt;
  }
  return records;
}

// Binary search over fixed-size records for the greatest first address not above `address`.
template <std::size_t kRecordSize, class Load, class T>
std::optional<RangeRecord> find(const std::uint8_t* records, std::size_t count, T address, Load load) {
  std::size_t lo = 0, n = count;  // answer index + 1 lies in [lo, lo + n]
  while (n > 0) {
    const std::size_t half = n / 2;
    if (load(records + (lo + half) * kRecordSize) <= address) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  if (lo == 0) return std::nullopt;
  const std::uint8_t* r = records + (lo - 1) * kRecordSize;
  RangeRecord rec{load(r), load(r + (kRecordSize - 4) / 2), load_u32(r + kRecordSize - 4)};
  if (rec.last < address) return std::nullopt;
  return rec;
}

}  // namespace

std::optional<AsnTable> AsnTable::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > UINT32_MAX) return std::nullopt;  // name offsets are 32-bit
  Cursor in(bytes);
  const std::uint8_t* magic = in.take(kMagic.size());
  if (!magic || std::memcmp(magic, kMagic.data(), kMagic.size()) != 0) return std::nullopt;

  AsnTable table;
  table.base_ = bytes.data();
  auto name_count = in.u32();
  if (!name_count || in.left() / kNameHeaderSize < *name_count) return std::nullopt;
  table.names_.reserve(*name_count);
  bool ascending = true;
  for (std::uint32_t i = 0; i < *name_count; ++i) {
    const std::uint8_t* header = in.take(kNameHeaderSize);
    if (!header) return std::nullopt;
    const std::uint32_t asn = load_u32(header);
    const std::uint16_t length = load_u16(header + 4);
    const std::size_t offset = in.pos();
    const std::uint8_t* name = in.take(length);
    if (length > kMaxNameBytes || !name || !valid_utf8(name, length)) return std::nullopt;
    if (!table.names_.empty() && table.names_.back().asn >= asn) ascending = false;
    table.names_.push_back({asn, static_cast<std::uint32_t>(offset), length});
  }
  if (!ascending) {
    // Any order is readable; the first record of a number wins.
    std::stable_sort(table.names_.begin(), table.names_.end(),
                     [](const NameRef& a, const NameRef& b) { return a.asn < b.asn; });
    auto dup = std::unique(table.names_.begin(), table.names_.end(),
                           [](const NameRef& a, const NameRef& b) { return a.asn == b.asn; });
    table.names_.erase(dup, table.names_.end());
  }

  auto v4 = take_records<kV4RecordSize>(in, kMaxV4Records, table.v4_count_, kLoadV4);
  if (!v4) return std::nullopt;
  auto v6 = take_records<kV6RecordSize>(in, kMaxV6Records, table.v6_count_, kLoadV6);
  if (!v6 || in.left() != 0) return std::nullopt;
  table.v4_ = *v4;
  table.v6_ = *v6;
  return table;
}

std::optional<RangeRecord> AsnTable::find_v4(std::uint32_t address) const {
  return find<kV4RecordSize>(v4_, v4_count_, address, kLoadV4);
}

std::optional<RangeRecord> AsnTable::find_v6(Uint128 address) const {
  return find<kV6RecordSize>(v6_, v6_count_, address, kLoadV6);
}

std::optional<std::string_view> AsnTable::name(std::uint32_t asn) const {
  auto it = std::lower_bound(names_.begin(), names_.end(), asn,
                             [](const NameRef& ref, std::uint32_t key) { return ref.asn < key; });
  if (it == names_.end() || it->asn != asn) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(base_ + it->offset), it->length);
}

}  // namespace qf::asn

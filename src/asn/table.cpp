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
constexpr std::string_view kIndexMagic = "QFVASNI1";
constexpr std::size_t kIndexHeaderSize = 8 + 8 + 5 * 4;
constexpr std::size_t kNameEntrySize = 12;
constexpr std::size_t kFenceStride = 256;

std::size_t fence_count(std::size_t n) { return (n + kFenceStride - 1) / kFenceStride; }

// Bytes of an index with these counts.
std::size_t index_size(std::size_t names, std::size_t v4, std::size_t v6) {
  return kIndexHeaderSize + names * kNameEntrySize + fence_count(names) * 4 + fence_count(v4) * 4 + fence_count(v6) * 16;
}

std::uint16_t load_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint64_t load_u64(const std::uint8_t* p) { return std::uint64_t{load_u32(p)} | std::uint64_t{load_u32(p + 4)} << 32; }

void store_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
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

// How many of `n` ascending keys, `stride` bytes apart from `at`, are not above `key`.
template <class Load, class T>
std::size_t count_not_above(const std::uint8_t* at, std::size_t stride, std::size_t n, T key, Load load) {
  std::size_t lo = 0;  // the count lies in [lo, lo + n]
  while (n > 0) {
    const std::size_t half = n / 2;
    if (load(at + (lo + half) * stride) <= key) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return lo;
}

// How many of `count` entries have a key not above `key`: the fence (every 256th key) picks the
// block, a search within the block the entry.
template <class Load, class T>
std::size_t count_fenced(const std::uint8_t* entries, std::size_t stride, std::size_t count, const std::uint8_t* fence,
                         std::size_t fence_stride, T key, Load load) {
  const std::size_t block = count_not_above(fence, fence_stride, fence_count(count), key, load);
  if (block == 0) return 0;
  const std::size_t first = (block - 1) * kFenceStride;
  const std::size_t n = std::min(kFenceStride, count - first);
  return first + count_not_above(entries + first * stride, stride, n, key, load);
}

// The record with the greatest first address not above `address`, if it contains it.
template <std::size_t kRecordSize, class Load, class T>
std::optional<RangeRecord> find(const std::uint8_t* records, std::size_t count, const std::uint8_t* fence, T address,
                                Load load) {
  const std::size_t lo = count_fenced(records, kRecordSize, count, fence, sizeof(T), address, load);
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
  table.size_ = bytes.size();
  auto name_count = in.u32();
  if (!name_count || in.left() / kNameHeaderSize < *name_count) return std::nullopt;
  struct NameEntry {
    std::uint32_t asn, offset, length;  // offset of the name bytes
  };
  std::vector<NameEntry> names;
  names.reserve(*name_count);
  bool ascending = true;
  for (std::uint32_t i = 0; i < *name_count; ++i) {
    const std::uint8_t* header = in.take(kNameHeaderSize);
    if (!header) return std::nullopt;
    const std::uint32_t asn = load_u32(header);
    const std::uint16_t length = load_u16(header + 4);
    const std::size_t offset = in.pos();
    const std::uint8_t* name = in.take(length);
    if (length > kMaxNameBytes || !name || !valid_utf8(name, length)) return std::nullopt;
    if (!names.empty() && names.back().asn >= asn) ascending = false;
    names.push_back({asn, static_cast<std::uint32_t>(offset), length});
  }
  if (!ascending) {
    // Any order is readable; the first record of a number wins.
    std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.asn < b.asn; });
    auto dup = std::unique(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.asn == b.asn; });
    names.erase(dup, names.end());
  }
  table.names_end_ = in.pos();
  table.name_count_ = names.size();

  auto v4 = take_records<kV4RecordSize>(in, kMaxV4Records, table.v4_count_, kLoadV4);
  if (!v4) return std::nullopt;
  auto v6 = take_records<kV6RecordSize>(in, kMaxV6Records, table.v6_count_, kLoadV6);
  if (!v6 || in.left() != 0) return std::nullopt;
  table.v4_ = *v4;
  table.v6_ = *v6;

  // The index, as the build embeds it beside the table.
  std::vector<std::uint8_t>& index = table.owned_index_;
  index.reserve(index_size(names.size(), table.v4_count_, table.v6_count_));
  index.assign(kIndexMagic.begin(), kIndexMagic.end());
  store_u32(index, static_cast<std::uint32_t>(bytes.size()));
  store_u32(index, static_cast<std::uint32_t>(static_cast<std::uint64_t>(bytes.size()) >> 32));
  for (std::size_t v : {static_cast<std::size_t>(table.v4_ - table.base_), table.v4_count_,
                        static_cast<std::size_t>(table.v6_ - table.base_), table.v6_count_, names.size()})
    store_u32(index, static_cast<std::uint32_t>(v));
  for (const auto& [asn, offset, length] : names) {
    store_u32(index, asn);
    store_u32(index, offset);
    store_u32(index, length);
  }
  for (std::size_t i = 0; i < names.size(); i += kFenceStride) store_u32(index, names[i].asn);
  for (std::size_t i = 0; i < table.v4_count_; i += kFenceStride)
    index.insert(index.end(), table.v4_ + i * kV4RecordSize, table.v4_ + i * kV4RecordSize + 4);
  for (std::size_t i = 0; i < table.v6_count_; i += kFenceStride)
    index.insert(index.end(), table.v6_ + i * kV6RecordSize, table.v6_ + i * kV6RecordSize + 16);
  table.attach(nullptr);
  return table;
}

void AsnTable::attach(const std::uint8_t* index) {
  index_ = index;
  names_at_ = kIndexHeaderSize;
  name_fence_at_ = names_at_ + name_count_ * kNameEntrySize;
  v4_fence_at_ = name_fence_at_ + fence_count(name_count_) * 4;
  v6_fence_at_ = v4_fence_at_ + fence_count(v4_count_) * 4;
}

std::optional<RangeRecord> AsnTable::find_v4(std::uint32_t address) const {
  return find<kV4RecordSize>(v4_, v4_count_, index_bytes() + v4_fence_at_, address, kLoadV4);
}

std::optional<RangeRecord> AsnTable::find_v6(Uint128 address) const {
  return find<kV6RecordSize>(v6_, v6_count_, index_bytes() + v6_fence_at_, address, kLoadV6);
}

std::optional<std::string_view> AsnTable::name(std::uint32_t asn) const {
  const std::uint8_t* entries = index_bytes() + names_at_;
  const std::size_t found =
      count_fenced(entries, kNameEntrySize, name_count_, index_bytes() + name_fence_at_, 4, asn, kLoadV4);
  if (found == 0 || load_u32(entries + (found - 1) * kNameEntrySize) != asn) return std::nullopt;
  const std::size_t lo = found - 1;
  // Bounds are checked here rather than up front, so that opening a table reads none of its names.
  const std::size_t offset = load_u32(entries + lo * kNameEntrySize + 4);
  const std::size_t length = load_u32(entries + lo * kNameEntrySize + 8);
  if (offset > names_end_ || names_end_ - offset < length) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(base_ + offset), length);
}

std::vector<std::uint8_t> AsnTable::index() const {
  const std::uint8_t* bytes = index_bytes();
  return std::vector<std::uint8_t>(bytes, bytes + index_size(name_count_, v4_count_, v6_count_));
}

std::optional<AsnTable> AsnTable::open(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> index) {
  if (index.size() < kIndexHeaderSize || std::memcmp(index.data(), kIndexMagic.data(), kIndexMagic.size()) != 0 ||
      load_u64(index.data() + 8) != bytes.size() || bytes.size() > UINT32_MAX || bytes.size() < kMagic.size() + 4 ||
      std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0)
    return std::nullopt;
  const std::uint8_t* h = index.data() + 16;
  const std::size_t v4_at = load_u32(h), v4_count = load_u32(h + 4), v6_at = load_u32(h + 8),
                    v6_count = load_u32(h + 12), name_count = load_u32(h + 16);
  // The sections must tile the table: names, IPv4 count and records, IPv6 count and records, end.
  const std::size_t names_end = v4_at - 4;
  if (v4_count > kMaxV4Records || v6_count > kMaxV6Records || v4_at < kMagic.size() + 8 ||
      v6_at != v4_at + v4_count * kV4RecordSize + 4 || v6_at + v6_count * kV6RecordSize != bytes.size() ||
      load_u32(bytes.data() + names_end) != v4_count || load_u32(bytes.data() + v6_at - 4) != v6_count ||
      load_u32(bytes.data() + kMagic.size()) < name_count ||
      index.size() != index_size(name_count, v4_count, v6_count))
    return std::nullopt;
  AsnTable table;
  table.base_ = bytes.data();
  table.size_ = bytes.size();
  table.names_end_ = names_end;
  table.v4_ = bytes.data() + v4_at;
  table.v4_count_ = v4_count;
  table.v6_ = bytes.data() + v6_at;
  table.v6_count_ = v6_count;
  table.name_count_ = name_count;
  table.attach(index.data());
  return table;
}

}  // namespace qf::asn

#include "asn/lookup.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/ip_address.hpp"
#include "core/utf8.hpp"

namespace qf::asn {
namespace {

constexpr std::size_t kMaxQueryLength = 128;

// An address block as a base and prefix length.
struct Block {
  Uint128 base;
  unsigned length;
};

constexpr Block v4_block(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, unsigned length) {
  return {Uint128{a} << 24 | Uint128{b} << 16 | Uint128{c} << 8 | d, length};
}
// A block given by its leading groups; the remaining groups are zero.
constexpr Block v6_block(std::uint16_t g0, std::uint16_t g1, unsigned length) {
  return {Uint128{g0} << 112 | Uint128{g1} << 96, length};
}

// Networks the table does not answer for: unspecified, private, shared, loopback,
// link-local, documentation, benchmarking, multicast and future-use space.
constexpr std::array kReservedV4 = {
    v4_block(0, 0, 0, 0, 8),      v4_block(10, 0, 0, 0, 8),    v4_block(100, 64, 0, 0, 10),
    v4_block(127, 0, 0, 0, 8),    v4_block(169, 254, 0, 0, 16), v4_block(172, 16, 0, 0, 12),
    v4_block(192, 0, 0, 0, 24),   v4_block(192, 0, 2, 0, 24),  v4_block(192, 168, 0, 0, 16),
    v4_block(198, 18, 0, 0, 15),  v4_block(198, 51, 100, 0, 24), v4_block(203, 0, 113, 0, 24),
    v4_block(224, 0, 0, 0, 4),    v4_block(240, 0, 0, 0, 4),
};
constexpr std::array kReservedV6 = {
    Block{0, 128},          Block{1, 128},           v6_block(0xfc00, 0, 7),
    v6_block(0xfe80, 0, 10), v6_block(0xff00, 0, 8), v6_block(0x2001, 0x0db8, 32),
};

constexpr unsigned width(bool v6) { return v6 ? 128 : 32; }

// The host bits of a network of `length` bits in an address of `bits` bits.
Uint128 host_mask(unsigned bits, unsigned length) {
  const Uint128 all = bits == 128 ? ~Uint128{0} : (Uint128{1} << bits) - 1;
  return length >= bits ? 0 : all >> length;
}

Uint128 block_last(const Block& b, unsigned bits) { return b.base | host_mask(bits, b.length); }

template <std::size_t N>
bool in_any(const std::array<Block, N>& blocks, unsigned bits, Uint128 address) {
  return std::any_of(blocks.begin(), blocks.end(),
                     [&](const Block& b) { return address >= b.base && address <= block_last(b, bits); });
}

template <std::size_t N>
bool overlaps_any(const std::array<Block, N>& blocks, unsigned bits, Uint128 first, Uint128 last) {
  return std::any_of(blocks.begin(), blocks.end(),
                     [&](const Block& b) { return first <= block_last(b, bits) && last >= b.base; });
}

bool first_reserved(const AsnQuery& q) {
  return q.v6 ? in_any(kReservedV6, 128, q.first) : in_any(kReservedV4, 32, q.first);
}

bool touches_reserved(const AsnQuery& q) {
  return q.v6 ? overlaps_any(kReservedV6, 128, q.first, q.last) : overlaps_any(kReservedV4, 32, q.first, q.last);
}

std::string format_address(bool v6, Uint128 value) {
  IpAddress ip;
  ip.v6 = v6;
  const int n = v6 ? 16 : 4;
  for (int i = n - 1; i >= 0; --i, value >>= 8) ip.bytes[i] = static_cast<std::uint8_t>(value);
  return ip.to_string();
}

Uint128 address_value(const IpAddress& ip) {
  Uint128 v = 0;
  for (int i = 0; i < (ip.v6 ? 16 : 4); ++i) v = v << 8 | ip.bytes[i];
  return v;
}

int popcount(Uint128 v) {
  return __builtin_popcountll(static_cast<std::uint64_t>(v)) + __builtin_popcountll(static_cast<std::uint64_t>(v >> 64));
}

// "first/length" for an aligned power-of-two block, else "first-last".
std::string format_record(bool v6, const RangeRecord& r) {
  const Uint128 span = r.last - r.first;  // all ones below some bit for a block
  if ((span & (span + 1)) == 0 && (r.first & span) == 0)
    return format_address(v6, r.first) + "/" + std::to_string(width(v6) - popcount(span));
  return format_address(v6, r.first) + "-" + format_address(v6, r.last);
}

// Printable ASCII without space, none of the range, list, URL and zone marks, at most one "/".
bool plain_query_text(std::string_view s) {
  if (s.empty() || s.size() > kMaxQueryLength) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == ',' || c == '-' || c == '%') return false;
  }
  return s.find("://") == std::string_view::npos && std::count(s.begin(), s.end(), '/') <= 1;
}

// 1 to 3 decimal digits without a leading zero (a lone "0" is fine), at most `max`.
std::optional<unsigned> parse_prefix_length(std::string_view s, unsigned max) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned value = 0;
  std::from_chars(s.data(), s.data() + s.size(), value);
  if (value > max) return std::nullopt;
  return value;
}

bool is_v4_mapped(const IpAddress& ip) {
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.v6 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.bytes.begin());
}

}  // namespace

Result<AsnQuery> parse_query(std::string_view text) {
  text = trim_whitespace(text);
  if (!plain_query_text(text)) return fail(ErrorCode::invalid_request);
  const auto slash = text.find('/');
  const auto address_text = text.substr(0, slash);
  const auto ip = IpAddress::parse(address_text);
  if (address_text.empty() || !ip) return fail(ErrorCode::invalid_request);

  AsnQuery q;
  q.v6 = ip->v6;
  q.prefix_length = width(q.v6);
  if (slash != std::string_view::npos) {
    auto length = parse_prefix_length(text.substr(slash + 1), width(q.v6));
    if (!length) return fail(ErrorCode::invalid_request);
    q.prefix_length = *length;
    q.prefix_given = true;
  }
  Uint128 value = address_value(*ip);
  if (is_v4_mapped(*ip) && q.prefix_length == 128) {
    // A single mapped host is its IPv4 address, written without a length.
    q.v6 = false;
    q.prefix_length = 32;
    q.prefix_given = false;
    value &= 0xFFFFFFFF;
  }
  const Uint128 host = host_mask(width(q.v6), q.prefix_length);
  q.first = value & ~host;
  q.last = q.first | host;
  return q;
}

Result<AsnQuery> parse_lookup_request(const Json& body) {
  ObjectReader reader(body);
  auto query = reader.required<std::string>("query");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  return parse_query(query);
}

AsnAnswer lookup(const AsnTable& table, const AsnQuery& q) {
  AsnAnswer a;
  a.address = format_address(q.v6, q.first);
  a.query = q.prefix_given ? a.address + "/" + std::to_string(q.prefix_length) : a.address;
  if (first_reserved(q)) {
    a.status = AsnStatus::reserved;
    return a;
  }
  const auto record = q.v6 ? table.find_v6(q.first) : table.find_v4(static_cast<std::uint32_t>(q.first));
  if (!record) return a;  // not_found
  a.status = AsnStatus::found;
  a.prefix = format_record(q.v6, *record);
  a.asn = record->asn;
  a.name = std::string(table.name(record->asn).value_or(""));
  a.covers = record->last >= q.last && !touches_reserved(q);
  return a;
}

OrderedJson answer_json(const AsnAnswer& a) {
  static constexpr std::array<std::string_view, 3> kStatusNames = {"found", "not_found", "reserved"};
  // Members are appended in wire order into storage sized for all seven.
  OrderedJson out = OrderedJson::object();
  auto& members = out.get_ref<OrderedJson::object_t&>();
  members.reserve(7);
  members.emplace_back("query", a.query);
  members.emplace_back("address", a.address);
  members.emplace_back("prefix", a.prefix ? OrderedJson(*a.prefix) : OrderedJson(nullptr));
  members.emplace_back("asn", a.asn ? OrderedJson(*a.asn) : OrderedJson(nullptr));
  members.emplace_back("name", a.name);
  members.emplace_back("status", kStatusNames[static_cast<std::size_t>(a.status)]);
  members.emplace_back("covers", a.covers);
  return out;
}

Result<OrderedJson> lookup_json(const Json& body, const AsnTable& table) {
  auto query = parse_lookup_request(body);
  if (!query) return std::unexpected(query.error());
  return answer_json(lookup(table, *query));
}

}  // namespace qf::asn

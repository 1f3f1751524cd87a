#include "dns/request.hpp"

#include <algorithm>
#include <cstdio>

#include "core/ip_address.hpp"
#include "net/text.hpp"

namespace qf::dns {
namespace {

constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  const auto edge = [](char c) { return is_ascii_alnum(c) || c == '_'; };
  const auto inner = [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; };
  return edge(label.front()) && edge(label.back()) && std::all_of(label.begin(), label.end(), inner);
}

std::string reverse_mapping_name(const IpAddress& address) {
  std::string out;
  char buf[8];
  if (!address.v6) {
    for (int i = 3; i >= 0; --i) {
      std::snprintf(buf, sizeof buf, "%u.", address.bytes[i]);
      out += buf;
    }
    return out + "in-addr.arpa";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    out += kHex[address.bytes[i] & 0x0F];
    out += '.';
    out += kHex[address.bytes[i] >> 4];
    out += '.';
  }
  return out + "ip6.arpa";
}

}  // namespace

Result<std::string> normalize_query_name(std::string_view raw, RecordType type) {
  std::string_view name = trim_whitespace(raw);
  if (name.empty() || net::code_point_count(name) > kMaxNameLength) return fail(ErrorCode::invalid_request);
  if (name.find("://") != std::string_view::npos) return fail(ErrorCode::invalid_request);
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = next_code_point(name, pos);
    if (net::is_control(c) || is_unicode_whitespace(c) || c == '/' || c == '@' || c == '\\' || c > 0x7F)
      return fail(ErrorCode::invalid_request);
  }
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.front() == '.' || name.find("..") != std::string_view::npos)
    return fail(ErrorCode::invalid_request);

  if (auto address = IpAddress::parse(name)) {
    if (type != RecordType::ptr) return fail(ErrorCode::invalid_request);
    return reverse_mapping_name(*address);
  }
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    if (!is_valid_label(name.substr(start, dot - start))) return fail(ErrorCode::invalid_request);
    start = dot + 1;
  }
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return out;
}

Result<DnsLookupRequest> parse_dns_lookup_request(const Json& body) {
  ObjectReader reader(body);
  const auto name = reader.required<std::string>("name");
  const auto type_name = reader.required<std::string>("type");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  const auto type = record_type_from_name(type_name);
  if (!type) return fail(ErrorCode::invalid_request);
  auto query_name = normalize_query_name(name, *type);
  if (!query_name) return std::unexpected(query_name.error());
  return DnsLookupRequest{std::move(*query_name), *type};
}

}  // namespace qf::dns

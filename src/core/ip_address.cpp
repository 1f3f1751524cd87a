#include "core/ip_address.hpp"

#include <cstdio>

namespace qf {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted quad: four decimal parts of at most 255 without leading zeros.
bool parse_v4(std::string_view text, std::uint8_t* out) {
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    unsigned value = 0;
    const std::size_t first = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      if (value > 255 || (i > first && text[first] == '0')) return false;
      ++i;
    }
    out[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

// RFC 4291 text: groups of 1 to 4 hex digits, one "::" at most, a dotted quad in the last 32 bits.
bool parse_v6(std::string_view text, std::uint8_t* out) {
  std::uint8_t bytes[16]{};
  std::size_t filled = 0;
  std::optional<std::size_t> gap;  // where "::" stood, in bytes
  std::size_t i = 0;
  if (text.starts_with("::")) {
    gap = 0;
    i = 2;
  } else if (text.starts_with(":")) {
    return false;
  }
  while (i < text.size()) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && hex_value(text[i]) >= 0 && i - start < 5) {
      value = value * 16 + static_cast<unsigned>(hex_value(text[i]));
      ++i;
    }
    if (i < text.size() && text[i] == '.') {
      // The dotted quad ends the text and fills the last four bytes.
      if (filled > 12 || !parse_v4(text.substr(start), bytes + filled)) return false;
      filled += 4;
      i = text.size();
      break;
    }
    if (i == start || i - start > 4 || filled > 14) return false;
    bytes[filled++] = static_cast<std::uint8_t>(value >> 8);
    bytes[filled++] = static_cast<std::uint8_t>(value);
    if (i == text.size()) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (gap) return false;
      gap = filled;
      ++i;
    } else if (i == text.size()) {
      return false;  // a single trailing colon
    }
  }
  if (gap) {
    if (filled == 16) return false;  // "::" stands for at least one group
    const std::size_t tail = filled - *gap;
    std::uint8_t moved[16]{};
    for (std::size_t k = 0; k < *gap; ++k) moved[k] = bytes[k];
    for (std::size_t k = 0; k < tail; ++k) moved[16 - tail + k] = bytes[*gap + k];
    for (std::size_t k = 0; k < 16; ++k) bytes[k] = moved[k];
  } else if (filled != 16) {
    return false;
  }
  for (std::size_t k = 0; k < 16; ++k) out[k] = bytes[k];
  return true;
}

std::string format_v4(const std::uint8_t* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// RFC 5952: the longest run of two or more zero groups (the first of equal runs) becomes "::";
// IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d) addresses end in a dotted quad.
std::string format_v6(const std::uint8_t* b) {
  unsigned words[8];
  for (int k = 0; k < 8; ++k) words[k] = (unsigned{b[2 * k]} << 8) | b[2 * k + 1];
  int best = -1, best_len = 0;
  for (int k = 0; k < 8;) {
    if (words[k] != 0) {
      ++k;
      continue;
    }
    int end = k;
    while (end < 8 && words[end] == 0) ++end;
    if (end - k > best_len) best = k, best_len = end - k;
    k = end;
  }
  if (best_len < 2) best = -1;
  std::string out;
  char buf[8];
  for (int k = 0; k < 8; ++k) {
    if (best >= 0 && k >= best && k < best + best_len) {
      if (k == best) out += ':';
      continue;
    }
    if (k != 0) out += ':';
    if (k == 6 && best == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xffff))) {
      out += format_v4(b + 12);
      return out;
    }
    std::snprintf(buf, sizeof buf, "%x", words[k]);
    out += buf;
  }
  if (best >= 0 && best + best_len == 8) out += ':';
  return out;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  IpAddress ip;
  if (parse_v4(text, ip.bytes.data())) return ip;
  ip.v6 = true;
  if (parse_v6(text, ip.bytes.data())) return ip;
  return std::nullopt;
}

std::string IpAddress::to_string() const { return v6 ? format_v6(bytes.data()) : format_v4(bytes.data()); }

}  // namespace qf

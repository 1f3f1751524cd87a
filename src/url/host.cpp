#include "url/host.hpp"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <vector>

#include "url/text.hpp"

namespace qf::url {
namespace {

using namespace detail;

using Ipv6Pieces = std::array<std::uint16_t, 8>;

// Splits a domain into labels at "." and at the three other dots that IDNA maps to ".":
// U+3002 IDEOGRAPHIC FULL STOP, U+FF0E FULLWIDTH FULL STOP and U+FF61 HALFWIDTH IDEOGRAPHIC FULL STOP.
// Splitting before the mapping is safe because no other code point maps to a text with a dot.
std::vector<std::string_view> split_labels(std::string_view text) {
  static constexpr std::string_view kWideDots[] = {"\u3002", "\uFF0E", "\uFF61"};
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size();) {
    std::size_t dot_length = 0;
    if (i == text.size() || text[i] == '.') {
      dot_length = 1;
    } else {
      for (std::string_view dot : kWideDots) {
        if (text.substr(i, dot.size()) == dot) dot_length = dot.size();
      }
    }
    if (dot_length == 0) {
      ++i;
      continue;
    }
    labels.push_back(text.substr(start, i - start));
    i += dot_length;
    start = i;
  }
  return labels;
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values beyond 32 bits
// saturate, which keeps them out of range for every caller.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const bool digit_ok = radix == 16 ? is_ascii_hex_digit(c) : (c >= '0' && c < '0' + radix);
    if (!digit_ok) return std::nullopt;
    value = value * radix + static_cast<std::uint64_t>(hex_value(c));
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
  }
  return value;
}

// A domain whose last label (ignoring one trailing dot) is a number must be an IPv4 address.
bool ends_in_number(std::string_view domain) {
  auto parts = split_labels(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && is_ascii_digit(c);
  return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split_labels(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes that the parts before it left over.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// The IPv6 parser of the URL Standard: hex pieces, one "::" and an optional dotted IPv4 tail.
std::optional<Ipv6Pieces> parse_ipv6(std::string_view in) {
  Ipv6Pieces address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  const auto eof = [&] { return p >= in.size(); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return std::nullopt;
    if (in[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !eof() && is_ascii_hex_digit(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p, ++length;
    }
    if (!eof() && in[p] == '.') {
      if (length == 0 || piece > 6) return std::nullopt;
      p -= length;
      int numbers_seen = 0;
      while (!eof()) {
        if (numbers_seen > 0) {
          if (in[p] != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (eof() || !is_ascii_digit(in[p])) return std::nullopt;
        int number = -1;
        while (!eof() && is_ascii_digit(in[p])) {
          if (number == 0) return std::nullopt;  // no leading zeros
          number = (number < 0 ? 0 : number * 10) + (in[p] - '0');
          if (number > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + number);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (!eof() && in[p] == ':') {
      ++p;
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Move the pieces after "::" to the end.
    std::size_t swaps = piece - *compress;
    for (std::size_t i = 7; i != 0 && swaps > 0; --i, --swaps) std::swap(address[i], address[*compress + swaps - 1]);
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hex pieces; the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const Ipv6Pieces& address) {
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (address[i] >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) out += kHex[digit], started = true;
    }
    if (i != 7) out += ':';
  }
  return out + "]";
}

bool is_forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7F) return true;  // C0 controls, space, DEL
  static constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(c) != std::string_view::npos;
}

bool has_forbidden_domain_code_point(std::string_view text) {
  for (char c : text) {
    if (is_forbidden_domain_code_point(c)) return true;
  }
  return false;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Two mappings that UTS #46 changed in its version 15.1, after libidn2 2.3.3's tables were made:
// U+1E9E LATIN CAPITAL LETTER SHARP S maps to "ß" (libidn2 still gives "ss"), and the Georgian
// capitals U+10A0..U+10C5, U+10C7 and U+10CD map to their small letters U+2D00.. (libidn2 refuses
// them).
char32_t updated_mapping(char32_t cp) {
  if (cp == 0x1E9E) return 0xDF;
  if ((cp >= 0x10A0 && cp <= 0x10C5) || cp == 0x10C7 || cp == 0x10CD) return cp - 0x10A0 + 0x2D00;
  return cp;
}

// Applies updated_mapping to well-formed UTF-8.
std::string apply_updated_mappings(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size();) {
    const auto lead = static_cast<unsigned char>(label[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (length != 3) {  // every code point concerned takes three bytes
      out.append(label, i, length);
      i += length;
      continue;
    }
    const char32_t cp = (static_cast<char32_t>(lead & 0x0F) << 12) |
                        (static_cast<char32_t>(label[i + 1] & 0x3F) << 6) | (label[i + 2] & 0x3F);
    const char32_t mapped = updated_mapping(cp);
    if (mapped < 0x800) {
      out += static_cast<char>(0xC0 | (mapped >> 6));
      out += static_cast<char>(0x80 | (mapped & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (mapped >> 12));
      out += static_cast<char>(0x80 | ((mapped >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (mapped & 0x3F));
    }
    i += 3;
  }
  return out;
}

// UTS #46 ToASCII of one label through libidn2 (non-transitional mapping, NFC).
std::optional<std::string> idna_label_to_ascii(std::string_view label) {
  const std::string input = apply_updated_mappings(label);
  char* output = nullptr;
  const int rc = idn2_to_ascii_8z(input.c_str(), &output, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return std::nullopt;
  std::string result = ascii_lowercase(output);
  idn2_free(output);
  return result;
}

// "Domain to ASCII" with beStrict false: no STD3 rules, no hyphen rules, no DNS length limits.
// A domain of plain ASCII is only lower-cased (its "xn--" labels are taken as they are). In any
// other domain, ASCII labels are lower-cased and the rest go through libidn2, which maps them and
// checks "xn--" labels.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // NUL would cut the text short at the C interface. (Other forbidden code points are checked on
  // the result: "<" or ">" followed by U+0338 normalise to the valid "≮" and "≯".)
  if (domain.find('\0') != std::string_view::npos) return std::nullopt;
  if (is_ascii(domain)) {
    std::string result = ascii_lowercase(domain);
    if (result.empty() || has_forbidden_domain_code_point(result)) return std::nullopt;
    return result;
  }
  std::string result;
  bool first = true;
  for (std::string_view label : split_labels(domain)) {
    if (!first) result += '.';
    first = false;
    if (label.empty()) continue;
    if (is_ascii(label) && !starts_with_xn(label)) {
      result += ascii_lowercase(label);
      continue;
    }
    const auto ascii = idna_label_to_ascii(label);
    if (!ascii) return std::nullopt;
    result += *ascii;
  }
  if (result.empty() || has_forbidden_domain_code_point(result)) return std::nullopt;
  return result;
}

std::string serialize_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

}  // namespace

std::optional<Host> parse_host(std::string_view input) {
  Host host;
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
    if (!pieces) return std::nullopt;
    host.kind = HostKind::ipv6;
    host.text = serialize_ipv6(*pieces);
    host.address.v6 = true;
    for (std::size_t i = 0; i < 8; ++i) {
      host.address.bytes[2 * i] = static_cast<std::uint8_t>((*pieces)[i] >> 8);
      host.address.bytes[2 * i + 1] = static_cast<std::uint8_t>((*pieces)[i] & 0xFF);
    }
    return host;
  }
  const std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (!ends_in_number(*ascii)) {
    host.text = std::move(*ascii);
    return host;
  }
  const auto v4 = parse_ipv4(*ascii);
  if (!v4) return std::nullopt;
  host.kind = HostKind::ipv4;
  host.text = serialize_ipv4(*v4);
  host.address = IpAddress::v4_from(static_cast<std::uint8_t>(*v4 >> 24), static_cast<std::uint8_t>(*v4 >> 16),
                                    static_cast<std::uint8_t>(*v4 >> 8), static_cast<std::uint8_t>(*v4));
  return host;
}

}  // namespace qf::url

// The certificate summary walks only the few DER elements it shows: a full X.509 parser would
// refuse exactly the odd certificates that inspection is meant to display.
#include <algorithm>
#include <array>
#include <cstdio>

#include "core/encoding.hpp"
#include "core/utf8.hpp"
#include "tls/certificate.hpp"

namespace qf::tls {
namespace {

using ByteSpan = std::span<const std::uint8_t>;

constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kUtcTime = 0x17;
constexpr std::uint8_t kGeneralizedTime = 0x18;
constexpr std::uint8_t kBmpString = 0x1E;
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kExplicitVersion = 0xA0;  // [0] constructed

struct Tlv {
  std::uint8_t tag = 0;  // the identifier's first byte
  ByteSpan content;
};

// Reads consecutive DER elements from a span; any malformed header or overrun ends it.
class DerReader {
 public:
  explicit DerReader(ByteSpan data) : data_(data) {}

  bool at_end() const { return pos_ == data_.size(); }

  std::optional<Tlv> next() {
    if (pos_ >= data_.size()) return std::nullopt;
    Tlv tlv;
    tlv.tag = data_[pos_++];
    if ((tlv.tag & 0x1F) == 0x1F) {  // high tag number: skip its continuation bytes
      while (pos_ < data_.size() && (data_[pos_] & 0x80)) ++pos_;
      if (pos_++ >= data_.size()) return std::nullopt;
    }
    if (pos_ >= data_.size()) return std::nullopt;
    std::size_t length = data_[pos_++];
    if (length & 0x80) {
      const std::size_t count = length & 0x7F;
      if (count == 0 || count > 4 || data_.size() - pos_ < count) return std::nullopt;  // indefinite or huge
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data_[pos_++];
    }
    if (data_.size() - pos_ < length) return std::nullopt;
    tlv.content = data_.subspan(pos_, length);
    pos_ += length;
    return tlv;
  }

  std::optional<Tlv> expect(std::uint8_t tag) {
    auto tlv = next();
    if (!tlv || tlv->tag != tag) return std::nullopt;
    return tlv;
  }

 private:
  ByteSpan data_;
  std::size_t pos_ = 0;
};

bool equal(ByteSpan a, std::initializer_list<std::uint8_t> b) { return std::ranges::equal(a, b); }

std::string_view attribute_name(ByteSpan oid) {
  if (oid.size() == 3 && oid[0] == 0x55 && oid[1] == 0x04) {  // 2.5.4.x
    switch (oid[2]) {
      case 3: return "CN";
      case 6: return "C";
      case 7: return "L";
      case 8: return "ST";
      case 10: return "O";
      case 11: return "OU";
    }
  }
  if (equal(oid, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01})) return "emailAddress";
  return "OID";
}

std::string decode_utf16be(ByteSpan bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    char32_t unit = (bytes[i] << 8) | bytes[i + 1];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = (bytes[i + 2] << 8) | bytes[i + 3];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    append_utf8(out, unit);  // a lone surrogate becomes U+FFFD
  }
  if (i < bytes.size()) append_utf8(out, 0xFFFD);  // odd trailing byte
  return out;
}

// "CN=a,O=b+OU=c": RDNs in encoded order joined by ",", the attributes of one RDN by "+".
std::optional<std::string> format_name(ByteSpan name) {
  std::string out;
  DerReader rdns(name);
  for (bool first_rdn = true; !rdns.at_end(); first_rdn = false) {
    auto rdn = rdns.expect(kSet);
    if (!rdn) return std::nullopt;
    if (!first_rdn) out += ',';
    DerReader attributes(rdn->content);
    for (bool first = true; !attributes.at_end(); first = false) {
      auto attribute = attributes.expect(kSequence);
      if (!attribute) return std::nullopt;
      DerReader parts(attribute->content);
      auto type = parts.expect(kOid);
      auto value = parts.next();
      if (!type || !value) return std::nullopt;
      if (!first) out += '+';
      out += attribute_name(type->content);
      out += '=';
      out += value->tag == kBmpString ? decode_utf16be(value->content) : utf8_lossy(value->content);
    }
  }
  return out;
}

// Reads `n` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// UTCTime (YYMMDDHHMM[SS]Z, YY below 50 is 20YY) or GeneralizedTime (YYYYMMDDHHMM[SS]Z) to
// "YYYY-MM-DDTHH:MM:SSZ"; anything else is absent.
std::optional<std::string> format_time(const Tlv& tlv) {
  std::string_view text(reinterpret_cast<const char*>(tlv.content.data()), tlv.content.size());
  const std::size_t year_digits = tlv.tag == kUtcTime ? 2 : tlv.tag == kGeneralizedTime ? 4 : 0;
  if (year_digits == 0 || text.empty() || text.back() != 'Z') return std::nullopt;
  text.remove_suffix(1);
  const std::size_t p = year_digits;  // month, day, hour, minute and optional seconds follow the year
  if (text.size() != p + 8 && text.size() != p + 10) return std::nullopt;
  auto year = digits(text, 0, year_digits);
  if (year && year_digits == 2) *year += *year < 50 ? 2000 : 1900;
  const auto month = digits(text, p, 2), day = digits(text, p + 2, 2);
  const auto hour = digits(text, p + 4, 2), minute = digits(text, p + 6, 2);
  const auto second = text.size() == p + 10 ? digits(text, p + 8, 2) : std::optional(0);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::array<char, 64> buf;
  std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02dT%02d:%02d:%02dZ", *year, *month, *day, *hour, *minute,
                *second);
  return std::string(buf.data());
}

// Fills subject, issuer and times; false on any structural mismatch.
bool walk_certificate(ByteSpan der, CertificateSummary& out) {
  auto certificate = DerReader(der).expect(kSequence);
  if (!certificate) return false;
  auto tbs = DerReader(certificate->content).expect(kSequence);
  if (!tbs) return false;
  DerReader fields(tbs->content);
  auto serial = fields.next();
  if (serial && serial->tag == kExplicitVersion) serial = fields.next();
  if (!serial || serial->tag != kInteger) return false;
  auto algorithm = fields.expect(kSequence);
  auto issuer = algorithm ? fields.expect(kSequence) : std::nullopt;
  auto validity = issuer ? fields.expect(kSequence) : std::nullopt;
  auto subject = validity ? fields.expect(kSequence) : std::nullopt;
  if (!subject) return false;

  DerReader times(validity->content);
  std::optional<Tlv> not_before, not_after;
  if (!times.at_end() && !(not_before = times.next())) return false;
  if (!times.at_end() && !(not_after = times.next())) return false;
  auto issuer_text = format_name(issuer->content);
  auto subject_text = format_name(subject->content);
  if (!issuer_text || !subject_text) return false;

  out.subject = std::move(*subject_text);
  out.issuer = std::move(*issuer_text);
  if (not_before) out.not_before = format_time(*not_before);
  if (not_after) out.not_after = format_time(*not_after);
  return true;
}

}  // namespace

CertificateSummary summarize_certificate(std::span<const std::uint8_t> der) {
  CertificateSummary summary;
  summary.sha256 = hex_lower(sha256(der));
  if (!walk_certificate(der, summary)) {
    summary.subject.clear();
    summary.issuer.clear();
    summary.not_before.reset();
    summary.not_after.reset();
  }
  return summary;
}

}  // namespace qf::tls

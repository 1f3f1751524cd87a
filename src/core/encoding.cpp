#include "core/encoding.hpp"

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace qf {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two Base64 characters for each 12-bit value: large bodies are encoded a table look-up per
// byte and a half rather than per six bits.
constexpr std::array<char, 8192> kB64Pairs = [] {
  std::array<char, 8192> out{};
  for (std::size_t v = 0; v < 4096; ++v) {
    out[2 * v] = kB64[v >> 6];
    out[2 * v + 1] = kB64[v & 63];
  }
  return out;
}();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// b64_value for every byte, so that a quad is decoded with four look-ups and no branch.
constexpr std::array<std::int32_t, 256> kB64Values = [] {
  std::array<std::int32_t, 256> out{};
  for (std::size_t c = 0; c < 256; ++c) out[c] = b64_value(static_cast<char>(c));
  return out;
}();

// kB64Values for each place of a character in its quad, shifted there; an invalid character sets
// kB64Invalid, above the 24 bits a quad decodes to.
constexpr std::uint32_t kB64Invalid = 0x80000000u;
constexpr std::array<std::array<std::uint32_t, 256>, 4> kB64Shifted = [] {
  std::array<std::array<std::uint32_t, 256>, 4> out{};
  for (std::size_t place = 0; place < 4; ++place)
    for (std::size_t c = 0; c < 256; ++c)
      out[place][c] = kB64Values[c] < 0 ? kB64Invalid
                                        : static_cast<std::uint32_t>(kB64Values[c]) << (6 * (3 - place));
  return out;
}();

std::string base64_with(const char* alphabet, std::span<const std::uint8_t> data, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

bool random_bytes(std::span<std::uint8_t> out) {
  return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

Digest sha256(std::span<const std::uint8_t> data) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string hex_lower(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool hex_decode(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

void base64_encode_to(std::span<const std::uint8_t> data, char* out) {
  const std::uint8_t* in = data.data();
  std::size_t n = data.size();
  // Six bytes at a time from one eight-byte load (the last two bytes wait for the next round).
  for (; n >= 8; n -= 6, in += 6, out += 8) {
    std::uint64_t v;
    std::memcpy(&v, in, 8);
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    char pairs[8];
    std::memcpy(pairs, &kB64Pairs[2 * (v >> 52)], 2);
    std::memcpy(pairs + 2, &kB64Pairs[2 * ((v >> 40) & 4095)], 2);
    std::memcpy(pairs + 4, &kB64Pairs[2 * ((v >> 28) & 4095)], 2);
    std::memcpy(pairs + 6, &kB64Pairs[2 * ((v >> 16) & 4095)], 2);
    std::memcpy(out, pairs, 8);
  }
  for (; n >= 3; n -= 3, in += 3, out += 4) {
    const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    std::memcpy(out, &kB64Pairs[2 * (v >> 12)], 2);
    std::memcpy(out + 2, &kB64Pairs[2 * (v & 4095)], 2);
  }
  if (n == 0) return;
  const std::uint32_t v = std::uint32_t{in[0]} << 16 | (n == 2 ? std::uint32_t{in[1]} << 8 : 0);
  out[0] = kB64[v >> 18];
  out[1] = kB64[(v >> 12) & 63];
  out[2] = n == 2 ? kB64[(v >> 6) & 63] : '=';
  out[3] = '=';
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out;
  const std::size_t size = base64_size(data.size());
  // The length is returned as computed: g++ 12 may pass the grown capacity as the second argument.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    base64_encode_to(data, p);
    return size;
  });
  return out;
}

void Base64Encoder::feed(std::span<const std::uint8_t> data, std::string& out) {
  if (held_count_ > 0) {
    while (held_count_ < 3 && !data.empty()) {
      held_[held_count_++] = data.front();
      data = data.subspan(1);
    }
    if (held_count_ < 3) return;
    const std::size_t at = out.size();
    out.resize(at + 4);
    base64_encode_to(held_, out.data() + at);
    held_count_ = 0;
  }
  const std::size_t whole = data.size() / 3 * 3;
  const std::size_t at = out.size();
  const std::size_t size = base64_size(whole);
  out.resize_and_overwrite(at + size, [&](char* p, std::size_t) {
    base64_encode_to(data.first(whole), p + at);
    return at + size;
  });
  for (std::size_t i = whole; i < data.size(); ++i) held_[held_count_++] = data[i];
}

void Base64Encoder::finish(std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + base64_size(held_count_));
  base64_encode_to(std::span<const std::uint8_t>(held_, held_count_), out.data() + at);
  held_count_ = 0;
}

std::string base64url_encode(std::span<const std::uint8_t> data) { return base64_with(kB64Url, data, false); }

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 1);
  // Every quad but the last has no padding: decoded without branches, any invalid character
  // (the top bit) remembered in `bad`. Each quad is stored as four bytes, the fourth overwritten
  // by the next quad, so the buffer has one byte to spare until the loop ends.
  const std::size_t whole = text.empty() ? 0 : text.size() - 4;
  out.resize(whole / 4 * 3 + 1);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* to = out.data();
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < whole; i += 4, to += 3) {
    const std::uint32_t n = kB64Shifted[0][in[i]] | kB64Shifted[1][in[i + 1]] | kB64Shifted[2][in[i + 2]] |
                            kB64Shifted[3][in[i + 3]];
    bad |= n;
    std::uint32_t word = n << 8;
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    std::memcpy(to, &word, 4);
  }
  out.pop_back();
  if (bad & kB64Invalid) return std::nullopt;
  for (std::size_t i = whole; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pads;
        continue;
      }
      if (pads) return std::nullopt;  // data after padding
      v[k] = b64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pads == 2) {
      if (n & 0xFFFF) return std::nullopt;  // non-canonical trailing bits
    } else {
      out.push_back(static_cast<std::uint8_t>(n >> 8));
      if (pads == 1) {
        if (n & 0xFF) return std::nullopt;
      } else {
        out.push_back(static_cast<std::uint8_t>(n));
      }
    }
  }
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() == 45) {
    std::string_view prefix = text.substr(0, 9);
    for (std::size_t i = 0; i < 9; ++i)
      if ((prefix[i] | 0x20) != "urn:uuid:"[i] && prefix[i] != "urn:uuid:"[i]) return std::nullopt;
    text.remove_prefix(9);
  } else if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  Uuid id{};
  if (!hex_decode(digits, id)) return std::nullopt;
  return id;
}

std::string format_uuid(const Uuid& id) {
  std::string hex = hex_lower(id);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

Uuid random_uuid() {
  Uuid id{};
  random_bytes(id);
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

std::string format_rfc3339(WallTime t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  return buf;
}

}  // namespace qf

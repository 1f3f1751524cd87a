// Byte encodings and primitives used across modules: secure random, SHA-256, hex, Base64,
// operation ids (UUIDs) and RFC 3339 times.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace qf {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;
using Uuid = std::array<std::uint8_t, 16>;

// Fills `out` from the system's cryptographically secure source; false only if that fails.
bool random_bytes(std::span<std::uint8_t> out);

Digest sha256(std::span<const std::uint8_t> data);
Digest sha256(std::string_view data);

// Lower-case hex of the bytes.
std::string hex_lower(std::span<const std::uint8_t> data);
// Decodes exactly `out.size()` bytes from 2*size hex digits of either case.
bool hex_decode(std::string_view text, std::span<std::uint8_t> out);

// Standard Base64 with padding.
std::string base64_encode(std::span<const std::uint8_t> data);
// Characters of base64_encode(data).
constexpr std::size_t base64_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
// Writes base64_encode(data) to `out`, which has room for base64_size(data.size()) characters.
void base64_encode_to(std::span<const std::uint8_t> data, char* out);
// base64_encode of a byte sequence that arrives in pieces: the text of the bytes fed so far is
// appended to `out` a whole group of three at a time, and `finish` appends the rest.
class Base64Encoder {
 public:
  void feed(std::span<const std::uint8_t> data, std::string& out);
  void finish(std::string& out);

 private:
  std::uint8_t held_[3] = {};
  std::size_t held_count_ = 0;
};
// Strict decoding: standard alphabet, padding required, canonical (unused bits zero).
std::optional<Bytes> base64_decode(std::string_view text);
// URL-safe alphabet without padding.
std::string base64url_encode(std::span<const std::uint8_t> data);

// Parses a UUID in any of the four usual text forms: 32 hex digits, 36-character hyphenated,
// hyphenated in braces (38), or "urn:uuid:" + hyphenated (45); hex digits of either case.
std::optional<Uuid> parse_uuid(std::string_view text);
// The 36-character lower-case hyphenated form.
std::string format_uuid(const Uuid& id);
// A random version-4 UUID.
Uuid random_uuid();

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds.
std::string format_rfc3339(WallTime t);

}  // namespace qf

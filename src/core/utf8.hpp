// Lossy UTF-8 decoding for bytes that came from outside (remote peers, certificates).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qf {

// Returns `bytes` as valid UTF-8: every ill-formed sequence (its maximal subpart, as the
// Unicode and WHATWG decoders define it) becomes one U+FFFD. Valid input is returned unchanged.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
std::string utf8_lossy(std::string_view bytes);

// Appends one code point as UTF-8 (surrogates and values above U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace qf

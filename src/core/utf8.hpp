// UTF-8 text rules shared by modules that read text from outside (remote peers, certificates,
// request members): lenient decoding and Unicode white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qf {

// Decodes the code point at `pos` and advances `pos` past it. An ill-formed sequence yields U+FFFD
// and advances past its maximal valid prefix (at least one byte), as the Unicode and WHATWG
// decoders do.
char32_t next_code_point(std::string_view utf8, std::size_t& pos);

// Length of the well-formed UTF-8 sequence at the start of `utf8` (RFC 3629: no overlong forms,
// surrogates or values above U+10FFFF); 0 when it is ill-formed or `utf8` is empty.
std::size_t utf8_sequence_length(std::string_view utf8);

// True when all of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Returns `bytes` as valid UTF-8: every ill-formed sequence becomes one U+FFFD. Valid input is
// returned unchanged.
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// Appends one code point as UTF-8 (surrogates and values above U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
// `text` without leading and trailing Unicode white space.
std::string_view trim_whitespace(std::string_view text);

}  // namespace qf

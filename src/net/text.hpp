// Text rules shared by the diagnostic requests: Unicode white space and control characters,
// trimming, and lenient UTF-8 decoding of bytes received from the network.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qf::net {

// Decodes the code point starting at `pos` and advances `pos` past it. An ill-formed sequence
// yields U+FFFD and advances past its maximal valid prefix (at least one byte), as the Unicode
// standard recommends for replacement.
char32_t next_code_point(std::string_view utf8, std::size_t& pos);

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
// C0 and C1 controls and DEL: U+0000..U+001F, U+007F..U+009F.
bool is_control(char32_t c);

// `text` without leading and trailing Unicode white space.
std::string_view trim_whitespace(std::string_view text);

// Number of code points (each ill-formed sequence counts as one).
std::size_t code_point_count(std::string_view utf8);

// Valid UTF-8 text of arbitrary bytes: each ill-formed sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True for text shaped like a numeric range: ASCII digits, one "-", ASCII digits, with at least
// one digit on each side ("80-443", "64496-64511").
bool is_digit_range(std::string_view text);

}  // namespace qf::net

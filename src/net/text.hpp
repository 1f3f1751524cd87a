// Text rules of the diagnostic requests beyond the shared UTF-8 helpers: control characters,
// lengths in characters and the numeric-range shape.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/utf8.hpp"

namespace qf::net {

// C0 and C1 controls and DEL: U+0000..U+001F, U+007F..U+009F.
bool is_control(char32_t c);

// Number of code points (each ill-formed sequence counts as one).
std::size_t code_point_count(std::string_view utf8);

// True for text shaped like a numeric range: ASCII digits, one "-", ASCII digits, with at least
// one digit on each side ("80-443", "64496-64511").
bool is_digit_range(std::string_view text);

}  // namespace qf::net

// The AS table carried inside the program, checked on first use and kept for the process.
#pragma once

#include <cstdint>
#include <span>

#include "asn/table.hpp"
#include "core/error.hpp"

namespace qf::asn {

// The table's bytes as built into the program (data/asn_table.bin).
std::span<const std::uint8_t> embedded_table_bytes();

// The embedded table, opened in place by the first caller with the index the build wrote after
// checking it in full (concurrent callers wait for the same opening); afterwards shared
// read-only. A table that does not match its index stays "asn_unavailable" for the life of the
// process.
Result<const AsnTable*> embedded_table();

// Whether the parse has already happened, so a caller can tell that `embedded_table()` will
// answer at once.
bool embedded_table_ready();

}  // namespace qf::asn

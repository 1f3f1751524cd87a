// The AS table carried inside the program, checked on first use and kept for the process.
#pragma once

#include <cstdint>
#include <span>

#include "asn/table.hpp"
#include "core/error.hpp"

namespace qf::asn {

// The table's bytes as built into the program (data/asn_table.bin).
std::span<const std::uint8_t> embedded_table_bytes();

// The embedded table, parsed by the first caller while concurrent callers wait for the same
// parse; afterwards shared read-only. A malformed table stays "asn_unavailable" for the life
// of the process.
Result<const AsnTable*> embedded_table();

// Whether the parse has already happened, so a caller can tell that `embedded_table()` will
// answer at once.
bool embedded_table_ready();

}  // namespace qf::asn

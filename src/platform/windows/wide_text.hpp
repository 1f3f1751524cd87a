// UTF-16 text of the Windows interfaces as UTF-8 (Windows only).
#pragma once

#include <windows.h>

#include <cwchar>
#include <string>

namespace qf::platform {

// At most `max_units` UTF-16 units of `wide` (up to its terminator), converted to UTF-8; unpaired
// surrogates become U+FFFD.
inline std::string utf8_from_wide(const wchar_t* wide, std::size_t max_units) {
  if (!wide) return {};
  const int units = static_cast<int>(wcsnlen(wide, max_units));
  if (units == 0) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, units, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace qf::platform

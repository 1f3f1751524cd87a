// Helpers shared by the Windows platform code: UTF-8 and UTF-16 text, Winsock start-up.
#pragma once

#include <string>
#include <string_view>

namespace qf::platform::windows {

// UTF-8 to UTF-16 and back; empty for empty or invalid input.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's message for an error code (GetLastError, WSAGetLastError or a registry status)
// without its trailing line break and spaces; empty when the system has none.
std::string system_message(unsigned long code);

// Starts Winsock once for the process (WSAStartup 2.2); later calls do nothing.
void ensure_winsock();

}  // namespace qf::platform::windows

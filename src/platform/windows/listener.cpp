#include "platform/listener.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows/text.hpp"

namespace qf::platform {
namespace {

// The system's message for a Winsock error, without the trailing line break.
std::string error_text(int error) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return "error " + std::to_string(error);
  return windows::narrow(text);
}

}  // namespace

std::expected<net::NativeSocket, std::string> listen_loopback(std::uint16_t port) {
  windows::ensure_winsock();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(error_text(::WSAGetLastError()));
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, SOMAXCONN) != 0) {
    std::string error = error_text(::WSAGetLastError());
    ::closesocket(s);
    return std::unexpected(error);
  }
  return static_cast<net::NativeSocket>(s);
}

void close_listener(net::NativeSocket socket) { ::closesocket(static_cast<SOCKET>(socket)); }

}  // namespace qf::platform

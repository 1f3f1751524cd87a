#include "platform/listener.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows/text.hpp"

namespace qf::platform {
namespace {

// The system's message for a Winsock error.
std::string error_text(int error) {
  std::string text = windows::system_message(static_cast<unsigned long>(error));
  return text.empty() ? "error " + std::to_string(error) : text;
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

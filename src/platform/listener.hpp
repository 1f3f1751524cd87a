// The local API's listening socket: TCP on 127.0.0.1:port. On Windows it is exclusive
// (SO_EXCLUSIVEADDRUSE), so no other program can bind the same port beside it; on Linux
// SO_REUSEADDR lets a restarted agent bind while old connections linger.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "net/socket.hpp"

namespace qf::platform {

// A listening socket, or the system's text for the failure.
std::expected<net::NativeSocket, std::string> listen_loopback(std::uint16_t port);

// Closes a socket that listen_loopback returned.
void close_listener(net::NativeSocket socket);

}  // namespace qf::platform
